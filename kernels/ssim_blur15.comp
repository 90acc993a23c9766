#version 450
// One pass of the SSIM window over each plane of a stack, along rows or columns. Used forward
// (vertical after the horizontal product pass) and backward (both passes, it is self-adjoint).
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#include "ssim_window.glsl"

layout(push_constant) uniform Push { uint W; uint H; uint vertical; uint planes; } pc;
layout(std430, binding = 0) readonly buffer Source { float source[]; };
layout(std430, binding = 1) writeonly buffer Target { float target[]; };

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y, z = gl_GlobalInvocationID.z;
  if (x >= pc.W || y >= pc.H || z >= pc.planes) return;
  const uint P = pc.W * pc.H;
  float sum = 0.0;
  for (int k = -5; k <= 5; ++k) {
    int xs = int(x), ys = int(y);
    if (pc.vertical == 0) xs += k; else ys += k;
    if (xs < 0 || xs >= int(pc.W) || ys < 0 || ys >= int(pc.H)) continue;
    sum += kSsimTaps[k + 5] * source[z * P + uint(ys) * pc.W + uint(xs)];
  }
  target[z * P + y * pc.W + x] = sum;
}
