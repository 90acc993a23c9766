#version 450
// One Adam update of every coefficient of a view's tone grid, with a smoothness pull toward the
// neighbouring cells and a faint pull toward the identity.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
  uint view;  // index of the grid inside the bound block
  float lr;
  float smoothness;
  float identityWeight;
  float biasCorrection1;      // 1 - 0.9^k
  float biasCorrection2Sqrt;  // sqrt(1 - 0.999^k)
} pc;
layout(std430, binding = 0) buffer Grid { float grid[]; };
layout(std430, binding = 1) buffer Moment1 { float m1[]; };
layout(std430, binding = 2) buffer Moment2 { float m2[]; };
layout(std430, binding = 3) readonly buffer GridGrad { float gridGrad[]; };

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= 24576) return;
  const uint base = pc.view * 24576;
  const uint j = i % 12, cell = i / 12;
  const uint x = cell % 16, y = (cell / 16) % 16, z = cell / 256;
  const float theta = grid[base + i];
  float g = gridGrad[i];
  // Neighbouring coefficient pairs: 15·16·8·12 along x or y, 16·16·7·12 along z.
  const float alongXY = 2.0 * pc.smoothness / 23040.0, alongZ = 2.0 * pc.smoothness / 21504.0;
  if (x > 0) g += alongXY * (theta - grid[base + i - 12]);
  if (x < 15) g += alongXY * (theta - grid[base + i + 12]);
  if (y > 0) g += alongXY * (theta - grid[base + i - 192]);
  if (y < 15) g += alongXY * (theta - grid[base + i + 192]);
  if (z > 0) g += alongZ * (theta - grid[base + i - 3072]);
  if (z < 7) g += alongZ * (theta - grid[base + i + 3072]);
  g += pc.identityWeight * (theta - ((j == 0 || j == 5 || j == 10) ? 1.0 : 0.0));
  const float m = 0.9 * m1[base + i] + 0.1 * g;
  const float v = 0.999 * m2[base + i] + 0.001 * g * g;
  m1[base + i] = m;
  m2[base + i] = v;
  grid[base + i] = theta - pc.lr * (m / pc.biasCorrection1) / (sqrt(v) / pc.biasCorrection2Sqrt + 1e-15);
}
