#version 450
// The means' share of the inverse-depth gradient: d(1/z) through z = R2·mean + t_z.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { vec4 row2; uint n; } pc;
layout(std430, binding = 0) readonly buffer DInverseDepth { float dInverseDepth[]; };
layout(std430, binding = 1) readonly buffer Depth { float depth[]; };
layout(std430, binding = 2) readonly buffer Valid { int valid[]; };
layout(std430, binding = 3) buffer GMeans { float gMeans[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  const float z = depth[i];
  if (valid[i] == 0 || !(z > 1e-6)) return;
  const vec3 g = pc.row2.xyz * (-dInverseDepth[3 * i] / (z * z));
  for (uint k = 0; k < 3u; ++k) gMeans[3 * i + k] += g[k];
}
