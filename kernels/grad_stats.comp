#version 450
// Per-splat screen-space gradient statistics for growth, one invocation a splat (no atomics).
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint n;
  uint vanilla;    // 1 Vanilla, 0 MCMC
  float halfW;     // W / 2
  float halfH;     // H / 2
  uint skipZero;   // occlusion-aware growth
} pc;

layout(std430, binding = 0) readonly buffer DUv { vec2 dUv[]; };
layout(std430, binding = 1) readonly buffer Valid { int valid[]; };
layout(std430, binding = 2) buffer GradSum { float gradSum[]; };
layout(std430, binding = 3) buffer GradHits { float gradHits[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  if (pc.vanilla == 0u) {
    gradSum[i] += length(dUv[i]);
    gradHits[i] += valid[i] != 0 ? 1.0 : 0.0;
    return;
  }
  if (valid[i] == 0) return;
  const float g = length(dUv[i] * vec2(pc.halfW, pc.halfH));
  if (pc.skipZero != 0u && g == 0.0) return;
  gradSum[i] += g;
  gradHits[i] += 1.0;
}
