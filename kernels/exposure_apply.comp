#version 450
// Applies the view's exposure correction (gain and offset per channel) to the image in place.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint P; uint view; } pc;
layout(std430, binding = 0) buffer Rgb { float rgb[]; };
layout(std430, binding = 1) readonly buffer Exposure { float exposure[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.P) return;
  const uint base = 19 * pc.view;
  for (uint c = 0; c < 3; ++c) rgb[3 * i + c] = exposure[base + c] * rgb[3 * i + c] + exposure[base + 3 + c];
}
