#version 450
// One Adam step on one view's camera correction from the summed partials of "pose_backward".
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
  uint view;
  uint groups;
  float rotationRate;
  float translationRate;
  float regularisation;
} pc;
layout(std430, binding = 0) readonly buffer Partials { float partials[]; };
layout(std430, binding = 1) buffer Poses { float poses[]; };

shared float sums[6][256];

void main() {
  const uint local = gl_LocalInvocationID.x;
  float s[6] = float[6](0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  for (uint g = local; g < pc.groups; g += 256u)
    for (uint k = 0; k < 6u; ++k) s[k] += partials[6u * g + k];
  for (uint k = 0; k < 6u; ++k) sums[k][local] = s[k];
  barrier();
  for (uint stride = 128u; stride > 0u; stride >>= 1) {
    if (local < stride)
      for (uint k = 0; k < 6u; ++k) sums[k][local] += sums[k][local + stride];
    barrier();
  }
  if (local != 0u) return;
  const uint base = 20u * pc.view;
  const float t = poses[base + 18u] + 1.0;
  poses[base + 18u] = t;
  const float c1 = 1.0 - pow(0.9, t), c2 = 1.0 - pow(0.999, t);
  for (uint k = 0; k < 6u; ++k) {
    const float theta = poses[base + k];
    const float g = sums[k][0] + pc.regularisation * theta;
    const float m = 0.9 * poses[base + 6u + k] + 0.1 * g;
    const float v = 0.999 * poses[base + 12u + k] + 0.001 * g * g;
    poses[base + 6u + k] = m;
    poses[base + 12u + k] = v;
    const float rate = k < 3u ? pc.rotationRate : pc.translationRate;
    poses[base + k] = theta - rate * (m / c1) / (sqrt(v / c2) + 1e-12);
  }
}
