#version 450
// Viewer point visibility: round points of a fixed pixel radius, pass 0 nearest depth, pass 1
// the highest point index at that depth. One thread a point.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "viewer_push.glsl"

layout(std430, binding = 0) readonly buffer Points { float points[]; };
layout(std430, binding = 1) buffer Depth { uint depthBits[]; };
layout(std430, binding = 2) buffer Ids { uint ids[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.count) return;
  const float radius = uintBitsToFloat(pc.word80);
  const uint pass = pc.word84;
  const vec3 c = toCamera(vec3(points[3 * i], points[3 * i + 1], points[3 * i + 2]));
  if (c.z <= pc.nearZ) return;
  const vec2 m = projectPoint(c);
  const vec2 lo = max(floor(m - vec2(radius)), vec2(0.0));
  const vec2 hi = min(ceil(m + vec2(radius)), vec2(float(pc.width) - 1.0, float(pc.height) - 1.0));
  if (hi.x < lo.x || hi.y < lo.y) return;
  const uint bits = floatBitsToUint(c.z);
  for (int y = int(lo.y); y <= int(hi.y); ++y) {
    for (int x = int(lo.x); x <= int(hi.x); ++x) {
      const vec2 offset = vec2(float(x) + 0.5, float(y) + 0.5) - m;
      if (dot(offset, offset) > radius * radius) continue;
      const uint pixel = uint(y) * pc.width + uint(x);
      if (pass == 0u) {
        atomicMin(depthBits[pixel], bits);
      } else if (depthBits[pixel] == bits) {
        atomicMax(ids[pixel], i + 1u);
      }
    }
  }
}
