#version 450
// Block sums of |r - g|, (clamp(r, 0, 1) - g)² and SSIM over 256 colour values each.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint count; } pc;
layout(std430, binding = 0) readonly buffer Rendering { float rendering[]; };
layout(std430, binding = 1) readonly buffer Photo { float photo[]; };
layout(std430, binding = 2) readonly buffer SsimMap { float ssimMap[]; };
layout(std430, binding = 3) writeonly buffer Sums { float sums[]; };

shared vec3 slots[256];

void main() {
  const uint i = linearIndex();
  const uint l = gl_LocalInvocationID.x;
  vec3 value = vec3(0.0);
  if (i < pc.count) {
    const float r = rendering[i], g = photo[i];
    const float e = clamp(r, 0.0, 1.0) - g;
    value = vec3(abs(r - g), e * e, ssimMap[i]);
  }
  slots[l] = value;
  barrier();
  for (uint stride = 128; stride > 0; stride >>= 1) {
    if (l < stride) slots[l] += slots[l + stride];
    barrier();
  }
  if (l == 0) {
    const uint b = linearGroup();
    sums[3 * b] = slots[0].x;
    sums[3 * b + 1] = slots[0].y;
    sums[3 * b + 2] = slots[0].z;
  }
}
