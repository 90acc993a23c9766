#version 450
// The sky's colour along each pixel's ray, kept per pixel and added behind the splats.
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
layout(std430, binding = 0) buffer Rgb { float rgb[]; };
layout(std430, binding = 1) readonly buffer Alpha { float alpha[]; };
layout(std430, binding = 2) readonly buffer Sky { float sky[]; };
layout(std430, binding = 3) writeonly buffer SkyImage { float skyImage[]; };

void main() {
  const uint p = linearIndex();
  const uint W = pc.size.x, H = pc.size.y;
  if (p >= W * H) return;
  const float x = float(p % W), y = float(p / W);
  const float xi = (x + 0.5 - pc.intr.z) / pc.intr.x;
  const float eta = (y + 0.5 - pc.intr.w) / pc.intr.y;
  const vec3 d = normalize(pc.row0.xyz * xi + pc.row1.xyz * eta + pc.row2.xyz);
  float basis[16];
  shBasis(d, 3, basis);
  vec3 s = vec3(0.0);
  for (int k = 0; k < 16; ++k) s += basis[k] * vec3(sky[3 * k], sky[3 * k + 1], sky[3 * k + 2]);
  s = max(s + 0.5, vec3(0.0));
  skyImage[3 * p] = s.r;
  skyImage[3 * p + 1] = s.g;
  skyImage[3 * p + 2] = s.b;
  const float rest = max(1.0 - alpha[p], 0.0);
  rgb[3 * p] += rest * s.r;
  rgb[3 * p + 1] += rest * s.g;
  rgb[3 * p + 2] += rest * s.b;
}
