#version 450
// Each splat's inverse covariance P in camera space and P·μ, for the mesh depth pass.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "splat_math.glsl"

layout(push_constant) uniform Push { vec4 row0, row1, row2; uint n; } pc;
layout(std430, binding = 0) readonly buffer Means { float means[]; };
layout(std430, binding = 1) readonly buffer Quats { float quats[]; };
layout(std430, binding = 2) readonly buffer Scales { float scales[]; };
layout(std430, binding = 3) writeonly buffer Prepared { float prepared[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  const mat3 rs = rotationOfQuat(vec4(quats[4 * i], quats[4 * i + 1], quats[4 * i + 2], quats[4 * i + 3]));
  const mat3 V = transpose(mat3(pc.row0.xyz, pc.row1.xyz, pc.row2.xyz));  // rows given, columns built
  const mat3 rc = V * rs;
  const vec3 s = max(vec3(scales[3 * i], scales[3 * i + 1], scales[3 * i + 2]), vec3(1e-6));
  const vec3 inv = 1.0 / (s * s);
  const mat3 P = mat3(rc[0] * inv.x, rc[1] * inv.y, rc[2] * inv.z) * transpose(rc);
  const vec3 mean = vec3(means[3 * i], means[3 * i + 1], means[3 * i + 2]);
  const vec3 mu = V * mean + vec3(pc.row0.w, pc.row1.w, pc.row2.w);
  const vec3 pm = P * mu;
  prepared[9 * i] = pm.x;
  prepared[9 * i + 1] = pm.y;
  prepared[9 * i + 2] = pm.z;
  prepared[9 * i + 3] = P[0][0];
  prepared[9 * i + 4] = P[1][0];
  prepared[9 * i + 5] = P[2][0];
  prepared[9 * i + 6] = P[1][1];
  prepared[9 * i + 7] = P[2][1];
  prepared[9 * i + 8] = P[2][2];
}
