#version 450
// Each visible splat's normal in camera coordinates, turned to face the camera, as its colour.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "splat_normal.glsl"

layout(push_constant) uniform Push { vec4 row0; vec4 row1; vec4 row2; uint n; float flattenWeight; uint filterOn; uint zero; } pc;
layout(std430, binding = 0) readonly buffer Means { float means[]; };
layout(std430, binding = 1) readonly buffer Quats { float quats[]; };
layout(std430, binding = 2) readonly buffer LogScales { float logScales[]; };
layout(std430, binding = 3) readonly buffer Valid { int valid[]; };
layout(std430, binding = 4) writeonly buffer NormalColor { float normalColor[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  vec3 nc = vec3(0.0);
  if (valid[i] != 0) {
    const vec4 raw = vec4(quats[4 * i], quats[4 * i + 1], quats[4 * i + 2], quats[4 * i + 3]);
    const vec4 q = raw / max(length(raw), 1e-12);
    const uint k = smallestAxis(vec3(logScales[3 * i], logScales[3 * i + 1], logScales[3 * i + 2]));
    const vec3 nw = rotationColumn(q, k);
    const vec3 mean = vec3(means[3 * i], means[3 * i + 1], means[3 * i + 2]);
    nc = vec3(dot(pc.row0.xyz, nw), dot(pc.row1.xyz, nw), dot(pc.row2.xyz, nw));
    const vec3 p = vec3(dot(pc.row0.xyz, mean) + pc.row0.w, dot(pc.row1.xyz, mean) + pc.row1.w,
                        dot(pc.row2.xyz, mean) + pc.row2.w);
    if (dot(nc, p) > 0.0) nc = -nc;
  }
  normalColor[3 * i] = nc.x;
  normalColor[3 * i + 1] = nc.y;
  normalColor[3 * i + 2] = nc.z;
}
