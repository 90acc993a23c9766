#version 450
// MCMC position noise: faint splats wander by about their own size times the scale, opaque
// ones barely move. The hash makes the noise a function of (splat, step, seed) only.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint n;
  uint step;
  uint seedLow;
  uint seedHigh;
  float scale;
} pc;

layout(std430, binding = 0) buffer Means { float means[]; };
layout(std430, binding = 1) readonly buffer Scales { float scales[]; };
layout(std430, binding = 2) readonly buffer Quats { float quats[]; };
layout(std430, binding = 3) readonly buffer Opacity { float opacity[]; };

uvec4 mixRound(uvec4 v) {
  v.x += v.y * v.w;
  v.y += v.z * v.x;
  v.z += v.x * v.y;
  v.w += v.y * v.z;
  return v;
}

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  uvec4 v = uvec4(i, pc.step, pc.seedLow, pc.seedHigh ^ 0x9E3779B9u) * 1664525u + 1013904223u;
  v = mixRound(v);
  v ^= v >> 16u;
  v = mixRound(v);

  const float r1 = sqrt(-2.0 * log((float(v.x) + 0.5) * 2.3283064e-10));
  const float t1 = (float(v.y) + 0.5) * 1.4629181e-09;
  const float r2 = sqrt(-2.0 * log((float(v.z) + 0.5) * 2.3283064e-10));
  const float t2 = (float(v.w) + 0.5) * 1.4629181e-09;
  const vec3 eps = vec3(r1 * cos(t1), r1 * sin(t1), r2 * cos(t2));

  const vec3 e = eps * exp(vec3(scales[3 * i], scales[3 * i + 1], scales[3 * i + 2]));
  const vec4 q = vec4(quats[4 * i], quats[4 * i + 1], quats[4 * i + 2], quats[4 * i + 3]);
  const vec4 qn = q / max(length(q), 1e-12);
  const vec3 u = qn.yzw;
  const vec3 t = 2.0 * cross(u, e);
  const vec3 rotated = e + qn.x * t + cross(u, t);

  const float sigma = 1.0 / (1.0 + exp(-opacity[i]));
  const float gate = 1.0 / (1.0 + exp(100.0 * (sigma - 0.005)));
  const vec3 delta = rotated * gate * pc.scale;
  means[3 * i] += delta.x;
  means[3 * i + 1] += delta.y;
  means[3 * i + 2] += delta.z;
}
