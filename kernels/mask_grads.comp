#version 450
// Zeroes the gradients of masked pixels; the mask (bytes, four to a word) is sampled at the
// nearest lower sample, at any resolution.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint W; uint H; uint maskW; uint maskH; uint offset; } pc;
layout(std430, binding = 0) readonly buffer Mask { uint mask[]; };
layout(std430, binding = 1) buffer GradRgb { float gradRgb[]; };
layout(std430, binding = 2) buffer GradAlpha { float gradAlpha[]; };

void main() {
  const uint p = linearIndex();
  if (p >= pc.W * pc.H) return;
  const uint x = p % pc.W, y = p / pc.W;
  const uint mx = min(x * pc.maskW / pc.W, pc.maskW - 1);
  const uint my = min(y * pc.maskH / pc.H, pc.maskH - 1);
  const uint j = my * pc.maskW + mx;
  const uint value = (mask[pc.offset + j / 4] >> (8 * (j % 4))) & 255u;
  if (value >= 128) return;
  gradRgb[3 * p] = 0.0;
  gradRgb[3 * p + 1] = 0.0;
  gradRgb[3 * p + 2] = 0.0;
  gradAlpha[p] = 0.0;
}
