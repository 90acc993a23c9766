#version 450
// Packs the rendered colours through the scene look; the offset is weighted by the pixel's
// accumulated opacity, so uncovered pixels get none.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "rgba8_pack.glsl"

layout(push_constant) uniform Push { vec4 m0, m1, m2, offset; uint count; } pc;
layout(std430, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, binding = 1) readonly buffer Alpha { float alpha[]; };
layout(std430, binding = 2) writeonly buffer Rgba { uint rgba[]; };

void main() {
  const uint p = linearIndex();
  if (p >= pc.count) return;
  const vec3 c = vec3(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]);
  const vec3 graded = vec3(dot(pc.m0.xyz, c), dot(pc.m1.xyz, c), dot(pc.m2.xyz, c)) + pc.offset.xyz * alpha[p];
  rgba[p] = packRgba8(graded);
}
