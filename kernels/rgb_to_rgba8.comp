#version 450
// Packs the rendered colours into 8-bit RGBA for display.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "rgba8_pack.glsl"

layout(push_constant) uniform Push { uint count; } pc;
layout(std430, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, binding = 1) writeonly buffer Rgba { uint rgba[]; };

void main() {
  const uint p = linearIndex();
  if (p >= pc.count) return;
  rgba[p] = packRgba8(vec3(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]));
}
