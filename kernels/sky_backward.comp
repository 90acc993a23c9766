#version 450
// Gradient of the sky's 48 coefficients, summed per workgroup of 256 pixels, and the opacity
// gradient through the sky behind the splats.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "splat_math.glsl"

layout(push_constant) uniform Push {
  vec4 row0;  // rotation row 0, translation x
  vec4 row1;
  vec4 row2;
  vec4 intr;  // fx, fy, cx, cy
  uvec4 size; // W, H, 0, 0
} pc;
layout(std430, binding = 0) readonly buffer GradRgb { float gradRgb[]; };
layout(std430, binding = 1) readonly buffer Alpha { float alpha[]; };
layout(std430, binding = 2) writeonly buffer GradAlpha { float gradAlpha[]; };
layout(std430, binding = 3) readonly buffer SkyImage { float skyImage[]; };
layout(std430, binding = 4) writeonly buffer Partials { float partials[]; };

// 256 × 48 floats would pass the 32 KiB of shared memory small devices have, so the 48 sums
// are reduced 16 at a time; each coefficient's tree is the same as in one pass.
const uint kPart = 16;
shared float slots[kPart][256];

void main() {
  const uint p = linearIndex();
  const uint l = gl_LocalInvocationID.x;
  const uint W = pc.size.x, H = pc.size.y;
  float basis[16];
  vec3 q = vec3(0.0);
  for (int k = 0; k < 16; ++k) basis[k] = 0.0;
  if (p < W * H) {
    const vec3 g = vec3(gradRgb[3 * p], gradRgb[3 * p + 1], gradRgb[3 * p + 2]);
    const vec3 s = vec3(skyImage[3 * p], skyImage[3 * p + 1], skyImage[3 * p + 2]);
    const float T = 1.0 - alpha[p];
    gradAlpha[p] = T >= 0.0 ? -dot(g, s) : 0.0;
    const float open = max(T, 0.0);
    q = vec3(s.r > 0.0 ? g.r * open : 0.0, s.g > 0.0 ? g.g * open : 0.0, s.b > 0.0 ? g.b * open : 0.0);
    const float x = float(p % W), y = float(p / W);
    const float xi = (x + 0.5 - pc.intr.z) / pc.intr.x;
    const float eta = (y + 0.5 - pc.intr.w) / pc.intr.y;
    shBasis(normalize(pc.row0.xyz * xi + pc.row1.xyz * eta + pc.row2.xyz), 3, basis);
  }
  const uint group = linearGroup();
  for (uint first = 0; first < 48; first += kPart) {
    for (uint j = 0; j < kPart; ++j) {
      const uint coefficient = first + j;
      slots[j][l] = basis[coefficient / 3] * q[coefficient % 3];
    }
    barrier();
    for (uint stride = 128; stride > 0; stride >>= 1) {
      if (l < stride)
        for (uint j = 0; j < kPart; ++j) slots[j][l] += slots[j][l + stride];
      barrier();
    }
    if (l == 0)
      for (uint j = 0; j < kPart; ++j) partials[48 * group + first + j] = slots[j][0];
    barrier();
  }
}
