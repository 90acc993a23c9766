#version 450
// Adds the background colour behind what the splats left uncovered.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { float r, g, b; uint count; } pc;
layout(std430, binding = 0) buffer Rgb { float rgb[]; };
layout(std430, binding = 1) readonly buffer Alpha { float alpha[]; };

void main() {
  const uint p = linearIndex();
  if (p >= pc.count) return;
  const float rest = max(1.0 - alpha[p], 0.0);
  rgb[3 * p] += rest * pc.r;
  rgb[3 * p + 1] += rest * pc.g;
  rgb[3 * p + 2] += rest * pc.b;
}
