#version 450
// Growth statistics of sharper growth: the summed per-pixel pull lengths, which do not cancel
// where pixels pull a splat in opposite directions.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  vec4 focus;       // centre in camera coordinates, radius
  vec4 intrinsics;  // fx, fy, cx, cy
  float boost;
  float scale;      // sqrt(W·H) / 2
  uint n;
  uint focusOn;
  uint skipZero;
} pc;

layout(std430, binding = 0) readonly buffer AbsGrad { float absGrad[]; };
layout(std430, binding = 1) readonly buffer Valid { int valid[]; };
layout(std430, binding = 2) buffer GradSum { float gradSum[]; };
layout(std430, binding = 3) buffer GradHits { float gradHits[]; };
layout(std430, binding = 4) readonly buffer Uv { vec2 uv[]; };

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
  if (pc.skipZero != 0u && absGrad[i] == 0.0) return;
  const float w = pc.focusOn != 0u ? focusWeightAt(uv[i]) : 1.0;
  gradSum[i] += absGrad[i] * pc.scale / w;
  gradHits[i] += 1.0;
}
