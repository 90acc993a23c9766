#version 450
// One Adam update of the view's exposure record from the row sums, with a pull toward the
// identity correction.
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
#include "exposure_push.glsl"

layout(std430, binding = 0) readonly buffer Rows { float rows[]; };
layout(std430, binding = 1) buffer Exposure { float exposure[]; };

void main() {
  if (gl_GlobalInvocationID.x != 0) return;
  float grads[6] = float[6](0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  for (uint j = 0; j < pc.H; ++j)
    for (uint k = 0; k < 6; ++k) grads[k] += rows[6 * j + k];
  const uint base = 19 * pc.view;
  const float t = exposure[base + 18] + 1.0;
  exposure[base + 18] = t;
  const float c1 = 1.0 - pow(0.9, t), c2 = 1.0 - pow(0.999, t);
  for (uint k = 0; k < 6; ++k) {
    const float theta = exposure[base + k];
    const float identity = k < 3 ? 1.0 : 0.0;
    const float g = grads[k] + pc.regularisation * (theta - identity);
    const float m = 0.9 * exposure[base + 6 + k] + 0.1 * g;
    const float v = 0.999 * exposure[base + 12 + k] + 0.001 * g * g;
    exposure[base + 6 + k] = m;
    exposure[base + 12 + k] = v;
    exposure[base + k] = theta - pc.lr * (m / c1) / (sqrt(v / c2) + 1e-8);
  }
}
