#version 450
// Carries the blurred statistic gradients to each rendered colour value: the statistics of the
// rendering are r, r² and r·g.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(push_constant) uniform Push { uint W; uint H; } pc;
layout(std430, binding = 0) readonly buffer Rendering { float rendering[]; };
layout(std430, binding = 1) readonly buffer Photo { float photo[]; };
layout(std430, binding = 2) readonly buffer Grads { float grads[]; };
layout(std430, binding = 3) writeonly buffer DSsim { float dSsim[]; };

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y, z = gl_GlobalInvocationID.z;
  if (x >= pc.W || y >= pc.H || z >= 3) return;
  const uint P = pc.W * pc.H, q = y * pc.W + x, at = 3 * q + z;
  const float r = rendering[at], g = photo[at];
  dSsim[at] = grads[z * P + q] + 2.0 * r * grads[(6 + z) * P + q] + g * grads[(12 + z) * P + q];
}
