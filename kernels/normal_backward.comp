#version 450
// Rotation gradients from the normal render's per-splat gradient, and the flattening pull on
// each splat's smallest scale.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "splat_normal.glsl"

layout(push_constant) uniform Push { vec4 row0; vec4 row1; vec4 row2; uint n; float flattenWeight; uint filterOn; uint zero; } pc;
layout(std430, binding = 0) readonly buffer DNormal { float dNormal[]; };
layout(std430, binding = 1) readonly buffer Means { float means[]; };
layout(std430, binding = 2) readonly buffer Quats { float quats[]; };
layout(std430, binding = 3) readonly buffer LogScales { float logScales[]; };
layout(std430, binding = 4) readonly buffer Valid { int valid[]; };
layout(std430, binding = 5) buffer GQuats { float gQuats[]; };
layout(std430, binding = 6) buffer GScales { float gScales[]; };
layout(std430, binding = 7) readonly buffer Filter { float filter3d[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  const vec3 l = vec3(logScales[3 * i], logScales[3 * i + 1], logScales[3 * i + 2]);
  const uint k = smallestAxis(l);
  if (pc.flattenWeight > 0.0) {
    const float s = exp(l[k]);
    const float f = pc.filterOn != 0u ? filter3d[i] : 0.0;
    gScales[3 * i + k] += pc.flattenWeight * s * s / max(sqrt(s * s + f * f), 1e-20);
  }
  if (valid[i] == 0) return;

  const vec4 raw = vec4(quats[4 * i], quats[4 * i + 1], quats[4 * i + 2], quats[4 * i + 3]);
  const float len = max(length(raw), 1e-12);
  const vec4 q = raw / len;
  const float w = q.x, x = q.y, y = q.z, z = q.w;
  const vec3 R0 = pc.row0.xyz, R1 = pc.row1.xyz, R2 = pc.row2.xyz;
  const vec3 nw = rotationColumn(q, k);
  const vec3 nc = vec3(dot(R0, nw), dot(R1, nw), dot(R2, nw));
  const vec3 mean = vec3(means[3 * i], means[3 * i + 1], means[3 * i + 2]);
  const vec3 p = vec3(dot(R0, mean) + pc.row0.w, dot(R1, mean) + pc.row1.w, dot(R2, mean) + pc.row2.w);
  const float flip = dot(nc, p) > 0.0 ? -1.0 : 1.0;
  const vec3 dn = vec3(dNormal[3 * i], dNormal[3 * i + 1], dNormal[3 * i + 2]);
  const vec3 dnw = flip * (dn.x * R0 + dn.y * R1 + dn.z * R2);

  vec3 dw, dx, dy, dz;
  if (k == 0u) {
    dw = vec3(0.0, 2.0 * z, -2.0 * y);
    dx = vec3(0.0, 2.0 * y, 2.0 * z);
    dy = vec3(-4.0 * y, 2.0 * x, -2.0 * w);
    dz = vec3(-4.0 * z, 2.0 * w, 2.0 * x);
  } else if (k == 1u) {
    dw = vec3(-2.0 * z, 0.0, 2.0 * x);
    dx = vec3(2.0 * y, -4.0 * x, 2.0 * w);
    dy = vec3(2.0 * x, 0.0, 2.0 * z);
    dz = vec3(-2.0 * w, -4.0 * z, 2.0 * y);
  } else {
    dw = vec3(2.0 * y, -2.0 * x, 0.0);
    dx = vec3(2.0 * z, -2.0 * w, -4.0 * x);
    dy = vec3(2.0 * w, 2.0 * z, -4.0 * y);
    dz = vec3(2.0 * x, 2.0 * y, 0.0);
  }
  const vec4 dqn = vec4(dot(dw, dnw), dot(dx, dnw), dot(dy, dnw), dot(dz, dnw));
  const vec4 dq = (dqn - q * dot(q, dqn)) / len;
  for (uint c = 0; c < 4u; ++c) gQuats[4 * i + c] += dq[c];
}
