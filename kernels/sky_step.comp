#version 450
// One Adam update of the sky's 48 coefficients from the per-workgroup sums.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
  float lr;       // degree-0 coefficients
  float restLr;   // the other 45
  float biasCorrection1;      // 1 - 0.9^k
  float biasCorrection2Sqrt;  // sqrt(1 - 0.999^k)
  uint groups;
} pc;
layout(std430, binding = 0) buffer Sky { float sky[]; };
layout(std430, binding = 1) buffer Moment1 { float m1[]; };
layout(std430, binding = 2) buffer Moment2 { float m2[]; };
layout(std430, binding = 3) readonly buffer Partials { float partials[]; };

void main() {
  const uint j = gl_GlobalInvocationID.x;
  if (j >= 48) return;
  float g = 0.0;
  for (uint group = 0; group < pc.groups; ++group) g += partials[48 * group + j];
  const float m = 0.9 * m1[j] + 0.1 * g;
  const float v = 0.999 * m2[j] + 0.001 * g * g;
  m1[j] = m;
  m2[j] = v;
  const float lr = j < 3 ? pc.lr : pc.restLr;
  sky[j] -= lr * (m / pc.biasCorrection1) / (sqrt(v) / pc.biasCorrection2Sqrt + 1e-15);
}
