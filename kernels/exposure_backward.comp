#version 450
// Per image row: sums of the exposure gradient (gain, offset) and the gradient carried back to
// the uncorrected image.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "exposure_push.glsl"

layout(std430, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, binding = 1) buffer GradRgb { float gradRgb[]; };
layout(std430, binding = 2) readonly buffer Alpha { float alpha[]; };
layout(std430, binding = 3) writeonly buffer GradAlpha { float gradAlpha[]; };
layout(std430, binding = 4) readonly buffer Exposure { float exposure[]; };
layout(std430, binding = 5) writeonly buffer Rows { float rows[]; };

void main() {
  const uint j = linearIndex();
  if (j >= pc.H) return;
  const uint base = 19 * pc.view;
  const vec3 a = vec3(exposure[base], exposure[base + 1], exposure[base + 2]);
  const vec3 b = vec3(exposure[base + 3], exposure[base + 4], exposure[base + 5]);
  // A gain near zero would make the uncorrected colour blow up.
  const vec3 safeA = vec3(abs(a.x) > 0.001 ? a.x : 0.001, abs(a.y) > 0.001 ? a.y : 0.001,
                          abs(a.z) > 0.001 ? a.z : 0.001);
  const vec3 background = vec3(pc.bgR, pc.bgG, pc.bgB);
  vec3 sumA = vec3(0.0), sumB = vec3(0.0);
  for (uint x = 0; x < pc.W; ++x) {
    const uint p = j * pc.W + x;
    const vec3 g = vec3(gradRgb[3 * p], gradRgb[3 * p + 1], gradRgb[3 * p + 2]);
    const vec3 y = vec3(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]);
    const vec3 uncorrected = (y - b) / safeA;
    sumA += g * uncorrected;
    sumB += g;
    const vec3 back = g * a;
    gradRgb[3 * p] = back.x;
    gradRgb[3 * p + 1] = back.y;
    gradRgb[3 * p + 2] = back.z;
    if (pc.bgOn != 0) gradAlpha[p] = 1.0 - alpha[p] >= 0.0 ? -dot(back, background) : 0.0;
  }
  rows[6 * j] = sumA.x;
  rows[6 * j + 1] = sumA.y;
  rows[6 * j + 2] = sumA.z;
  rows[6 * j + 3] = sumB.x;
  rows[6 * j + 4] = sumB.y;
  rows[6 * j + 5] = sumB.z;
}
