#version 450
// Horizontal pass of the SSIM statistics: forms r, g, r², g², r·g per pixel and blurs them along
// the row into the 15-plane stack (plane 3·s + channel).
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#include "ssim_window.glsl"

layout(push_constant) uniform Push { uint W; uint H; } pc;
layout(std430, binding = 0) readonly buffer Rendering { float rendering[]; };
layout(std430, binding = 1) readonly buffer Photo { float photo[]; };
layout(std430, binding = 2) writeonly buffer Stack { float stack[]; };

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y, z = gl_GlobalInvocationID.z;
  if (x >= pc.W || y >= pc.H || z >= 3) return;
  float sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
  for (int k = -5; k <= 5; ++k) {
    const int xs = int(x) + k;
    if (xs < 0 || xs >= int(pc.W)) continue;
    const float w = kSsimTaps[k + 5];
    const uint at = 3 * (y * pc.W + uint(xs)) + z;
    const float a = rendering[at], b = photo[at];
    sa += w * a;
    sb += w * b;
    saa += w * a * a;
    sbb += w * b * b;
    sab += w * a * b;
  }
  const uint P = pc.W * pc.H, q = y * pc.W + x;
  stack[z * P + q] = sa;
  stack[(3 + z) * P + q] = sb;
  stack[(6 + z) * P + q] = saa;
  stack[(9 + z) * P + q] = sbb;
  stack[(12 + z) * P + q] = sab;
}
