#version 450
// Growth statistics under a focus region: the loss boosted the gradient of splats whose centre
// lies on a ray through the region, so the statistic divides that boost out again.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  vec4 focus;       // centre in camera coordinates, radius
  vec4 intrinsics;  // fx, fy, cx, cy
  float halfW;
  float halfH;
  float boost;
  uint n;
  uint vanilla;
  uint skipZero;
} pc;

layout(std430, binding = 0) readonly buffer DUv { vec2 dUv[]; };
layout(std430, binding = 1) readonly buffer Valid { int valid[]; };
layout(std430, binding = 2) buffer GradSum { float gradSum[]; };
layout(std430, binding = 3) buffer GradHits { float gradHits[]; };
layout(std430, binding = 4) readonly buffer Uv { vec2 uv[]; };

// The loss's focus weight for the ray through image point p (no half-pixel offset).
float focusWeightAt(vec2 p) {
  const vec3 d = vec3((p.x - pc.intrinsics.z) / pc.intrinsics.x, (p.y - pc.intrinsics.w) / pc.intrinsics.y, 1.0);
  const vec3 c = pc.focus.xyz;
  const float t = dot(c, d) / dot(d, d);
  if (t <= 0.0) return 1.0;
  const float e = length(c - t * d);
  const float u = clamp((e / max(pc.focus.w, 1e-12) - 1.0) * 2.0, 0.0, 1.0);
  const float s = u * u * (3.0 - 2.0 * u);
  return 1.0 + (pc.boost - 1.0) * (1.0 - s);
}

void main() {
  const uint i = linearIndex();
  if (i >= pc.n || valid[i] == 0) return;
  const float g = pc.vanilla != 0u ? length(dUv[i] * vec2(pc.halfW, pc.halfH)) : length(dUv[i]);
  if (pc.vanilla != 0u && pc.skipZero != 0u && g == 0.0) return;
  gradSum[i] += g / focusWeightAt(uv[i]);
  gradHits[i] += 1.0;
}
