#version 450
// Shades the visible triangle of each pixel: grey or textured, lit by the view direction.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "viewer_push.glsl"

layout(std430, binding = 0) readonly buffer Positions { float positions[]; };
layout(std430, binding = 1) readonly buffer Normals { float normals[]; };
layout(std430, binding = 2) readonly buffer Uvs { float uvs[]; };
layout(std430, binding = 3) readonly buffer Indices { uint indices[]; };
layout(std430, binding = 4) readonly buffer Ids { uint ids[]; };
layout(std430, binding = 5) readonly buffer Texture { uint texels[]; };
layout(std430, binding = 6) writeonly buffer Rgba { uint rgba[]; };

vec3 vec3At(uint i) { return vec3(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]); }
vec3 normalAt(uint i) { return vec3(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]); }

uint channel(float v) { return uint(clamp(v, 0.0, 1.0) * 255.0 + 0.5); }

void main() {
  const uint p = linearIndex();
  if (p >= pc.width * pc.height) return;
  const uint id = ids[p];
  if (id == 0u) {
    rgba[p] = kViewerBackground;
    return;
  }
  const uint k = id - 1u;
  const uint i0 = indices[3 * k], i1 = indices[3 * k + 1], i2 = indices[3 * k + 2];
  const vec3 c0 = toCamera(vec3At(i0)), c1 = toCamera(vec3At(i1)), c2 = toCamera(vec3At(i2));
  const vec2 s0 = projectPoint(c0), s1 = projectPoint(c1), s2 = projectPoint(c2);
  const vec2 q = vec2(float(p % pc.width) + 0.5, float(p / pc.width) + 0.5);
  const float area = (s1.x - s0.x) * (s2.y - s0.y) - (s1.y - s0.y) * (s2.x - s0.x);
  vec3 b = vec3(((s2.x - s1.x) * (q.y - s1.y) - (s2.y - s1.y) * (q.x - s1.x)) / area,
                ((s0.x - s2.x) * (q.y - s2.y) - (s0.y - s2.y) * (q.x - s2.x)) / area,
                ((s1.x - s0.x) * (q.y - s0.y) - (s1.y - s0.y) * (q.x - s0.x)) / area);
  b = b / vec3(c0.z, c1.z, c2.z);
  b /= max(b.x + b.y + b.z, 1e-20);
  vec3 n = normalize(b.x * normalAt(i0) + b.y * normalAt(i1) + b.z * normalAt(i2) + vec3(1e-12));
  n = vec3(dot(pc.row0.xyz, n), dot(pc.row1.xyz, n), dot(pc.row2.xyz, n));
  const vec3 d = normalize(vec3((q.x - pc.intrinsics.z) / pc.intrinsics.x, (q.y - pc.intrinsics.w) / pc.intrinsics.y, 1.0));
  float s = 0.3 + 0.7 * abs(dot(n, d));
  vec3 colour = vec3(0.72);
  if (pc.word80 != 0u) {
    const vec2 uv = b.x * vec2(uvs[2 * i0], uvs[2 * i0 + 1]) + b.y * vec2(uvs[2 * i1], uvs[2 * i1 + 1]) +
                    b.z * vec2(uvs[2 * i2], uvs[2 * i2 + 1]);
    const uint tw = pc.word84, th = pc.word88;
    const uint column = min(uint(clamp(uv.x, 0.0, 1.0) * float(tw)), tw - 1u);
    const uint row = min(uint(clamp(uv.y, 0.0, 1.0) * float(th)), th - 1u);
    const uint texel = texels[row * tw + column];
    colour = vec3(float(texel & 255u), float((texel >> 8) & 255u), float((texel >> 16) & 255u)) / 255.0;
    s = 0.75 + 0.25 * s;
  }
  rgba[p] = channel(colour.r * s) | (channel(colour.g * s) << 8) | (channel(colour.b * s) << 16) | (255u << 24);
}
