#version 450
// Viewer mesh visibility: pass 0 keeps each pixel's nearest depth, pass 1 the highest index of
// the triangles at that depth. One thread a triangle.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "viewer_push.glsl"

layout(std430, binding = 0) readonly buffer Positions { float positions[]; };
layout(std430, binding = 1) readonly buffer Indices { uint indices[]; };
layout(std430, binding = 2) buffer Depth { uint depthBits[]; };
layout(std430, binding = 3) buffer Ids { uint ids[]; };

vec3 vertexAt(uint i) { return vec3(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]); }

void main() {
  const uint k = linearIndex();
  if (k >= pc.count) return;
  const uint pass = pc.word92;
  const vec3 c0 = toCamera(vertexAt(indices[3 * k]));
  const vec3 c1 = toCamera(vertexAt(indices[3 * k + 1]));
  const vec3 c2 = toCamera(vertexAt(indices[3 * k + 2]));
  if (c0.z <= pc.nearZ || c1.z <= pc.nearZ || c2.z <= pc.nearZ) return;
  const vec2 s0 = projectPoint(c0), s1 = projectPoint(c1), s2 = projectPoint(c2);
  const float area = (s1.x - s0.x) * (s2.y - s0.y) - (s1.y - s0.y) * (s2.x - s0.x);
  if (abs(area) < 1e-9) return;
  const vec2 lo = max(floor(min(s0, min(s1, s2))), vec2(0.0));
  const vec2 hi = min(ceil(max(s0, max(s1, s2))), vec2(float(pc.width) - 1.0, float(pc.height) - 1.0));
  if (hi.x < lo.x || hi.y < lo.y || hi.x - lo.x > 2048.0 || hi.y - lo.y > 2048.0) return;
  const int x0 = int(lo.x), x1 = int(hi.x), y0 = int(lo.y), y1 = int(hi.y);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const vec2 q = vec2(float(x) + 0.5, float(y) + 0.5);
      const float w0 = ((s2.x - s1.x) * (q.y - s1.y) - (s2.y - s1.y) * (q.x - s1.x)) / area;
      const float w1 = ((s0.x - s2.x) * (q.y - s2.y) - (s0.y - s2.y) * (q.x - s2.x)) / area;
      const float w2 = ((s1.x - s0.x) * (q.y - s0.y) - (s1.y - s0.y) * (q.x - s0.x)) / area;
      if (w0 < 0.0 || w1 < 0.0 || w2 < 0.0) continue;
      const float z = 1.0 / (w0 / c0.z + w1 / c1.z + w2 / c2.z);
      const uint pixel = uint(y) * pc.width + uint(x);
      const uint bits = floatBitsToUint(z);
      if (pass == 0u) {
        atomicMin(depthBits[pixel], bits);
      } else if (depthBits[pixel] == bits) {
        atomicMax(ids[pixel], k + 1u);
      }
    }
  }
}
