#version 450
// One Adam update of a parameter group. A NaN or infinite gradient counts as 0, so that one bad
// pixel cannot poison the moments; the gradient buffer is left as it is.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint n;
  float lr;
  float beta1;
  float beta2;
  float epsilon;
  float bc1;  // 1 - beta1^t
  float bc2;  // sqrt(1 - beta2^t)
} pc;

layout(std430, binding = 0) buffer Params { float params[]; };
layout(std430, binding = 1) readonly buffer Grads { float grads[]; };
layout(std430, binding = 2) buffer MomentsM { float m[]; };
layout(std430, binding = 3) buffer MomentsV { float v[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  float g = grads[i];
  if (isnan(g) || isinf(g)) g = 0.0;
  const float m1 = fma(pc.beta1, m[i], (1.0 - pc.beta1) * g);
  const float v1 = fma(pc.beta2, v[i], (1.0 - pc.beta2) * g * g);
  m[i] = m1;
  v[i] = v1;
  params[i] -= (pc.lr / pc.bc1) * m1 / (sqrt(v1) / pc.bc2 + pc.epsilon);
}
