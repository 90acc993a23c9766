#version 450
// Gradient of the step's loss with respect to the view's camera correction (ω, τ), gathered from
// every splat's projected centre, footprint, colour and (with depth guidance) inverse depth,
// and summed per workgroup into six partials.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "splat_math.glsl"
#include "sh_gradient.glsl"

layout(push_constant) uniform Push {
  vec4 row0;
  vec4 row1;
  vec4 row2;
  vec4 intr;
  vec4 limits;  // near, far, dilation, radius limit
  vec4 centre;
  uvec4 sizes;  // n, W, H, SH degree
  uvec4 flags;  // depth, 0, 0, 0
} pc;

layout(std430, binding = 0) readonly buffer Means { float means[]; };
layout(std430, binding = 1) readonly buffer Quats { float quats[]; };
layout(std430, binding = 2) readonly buffer Scales { float scales[]; };
layout(std430, binding = 3) readonly buffer ShDc { float shDc[]; };
layout(std430, binding = 4) readonly buffer ShRest { float shRest[]; };
layout(std430, binding = 5) readonly buffer DUv { float dUv[]; };
layout(std430, binding = 6) readonly buffer DConic { float dConic[]; };
layout(std430, binding = 7) readonly buffer DColor { float dColor[]; };
layout(std430, binding = 8) readonly buffer Valid { int valid[]; };
layout(std430, binding = 9) readonly buffer DInverseDepth { float dInverseDepth[]; };
layout(std430, binding = 10) writeonly buffer Partials { float partials[]; };

shared float sums[6][256];

vec3 coefficient(uint i, int k) {
  if (k == 0) return vec3(shDc[3 * i], shDc[3 * i + 1], shDc[3 * i + 2]);
  const uint at = 3u * (15u * i + uint(k) - 1u);
  return vec3(shRest[at], shRest[at + 1u], shRest[at + 2u]);
}

void main() {
  const uint i = linearIndex();
  const uint local = gl_LocalInvocationID.x;
  const uint n = pc.sizes.x;
  vec3 rotation = vec3(0.0), translation = vec3(0.0);

  if (i < n) {
    const float W = float(pc.sizes.y), H = float(pc.sizes.z);
    const int degree = int(pc.sizes.w);
    const int terms = (degree + 1) * (degree + 1);
    const float fx = pc.intr.x, fy = pc.intr.y;
    const float nearPlane = pc.limits.x, dilation = pc.limits.z;
    const vec3 R0 = pc.row0.xyz, R1 = pc.row1.xyz, R2 = pc.row2.xyz;
    const vec3 mean = vec3(means[3 * i], means[3 * i + 1], means[3 * i + 2]);

    // Colour: only the camera centre moves the view direction.
    const vec3 dir = mean - pc.centre.xyz;
    const float len = max(length(dir), 1e-12);
    const vec3 dh = dir / len;
    float basis[16];
    shBasis(dh, degree, basis);
    vec3 raw = vec3(0.0);
    for (int k = 0; k < terms; ++k) raw += basis[k] * coefficient(i, k);
    const vec3 dColour = vec3(dColor[3 * i], dColor[3 * i + 1], dColor[3 * i + 2]);
    const vec3 dc = mix(vec3(0.0), dColour, greaterThan(raw + 0.5, vec3(0.0)));
    vec3 basisGrad[16];
    shBasisGradient(dh, degree, basisGrad);
    vec3 g = vec3(0.0);
    for (int k = 1; k < terms; ++k) g += dot(dc, coefficient(i, k)) * basisGrad[k];
    const vec3 tangential = (g - dh * dot(dh, g)) / len;
    translation += vec3(dot(R0, tangential), dot(R1, tangential), dot(R2, tangential));

    if (valid[i] != 0) {
      const vec3 p = vec3(dot(R0, mean) + pc.row0.w, dot(R1, mean) + pc.row1.w, dot(R2, mean) + pc.row2.w);
      const float z = max(p.z, nearPlane);
      const float lx = 1.3 * 0.5 * W / fx, ly = 1.3 * 0.5 * H / fy;
      const float rx = p.x / z, ry = p.y / z;
      const float tx = clamp(rx, -lx, lx) * z, ty = clamp(ry, -ly, ly) * z;
      const mat3 rot = rotationOfQuat(vec4(quats[4 * i], quats[4 * i + 1], quats[4 * i + 2], quats[4 * i + 3]));
      const vec3 s = vec3(scales[3 * i], scales[3 * i + 1], scales[3 * i + 2]);
      const mat3 M = mat3(rot[0] * s.x, rot[1] * s.y, rot[2] * s.z);
      const mat3 sigma = M * transpose(M);
      const float z2 = z * z, z3 = z2 * z;
      const vec3 J0 = (fx / z) * R0 - (fx * tx / z2) * R2;
      const vec3 J1 = (fy / z) * R1 - (fy * ty / z2) * R2;
      const vec3 sJ0 = sigma * J0, sJ1 = sigma * J1;
      const float a = dot(J0, sJ0) + dilation, b = dot(J0, sJ1), c = dot(J1, sJ1) + dilation;
      const float det = a * c - b * b;
      const float inv = 1.0 / max(det, 1e-12);
      const vec3 dk = vec3(dConic[3 * i], dConic[3 * i + 1], dConic[3 * i + 2]);
      float ga = 0.0, gb = 0.0, gc = 0.0;
      if (det > 1e-12) {
        const float K = -(dk.x * c - dk.y * b + dk.z * a) * inv * inv;
        ga = dk.z * inv + K * c;
        gb = -dk.y * inv - 2.0 * K * b;
        gc = dk.x * inv + K * a;
      }
      const vec3 dJ0 = 2.0 * ga * sJ0 + gb * sJ1;
      const vec3 dJ1 = 2.0 * gc * sJ1 + gb * sJ0;
      const float du = dUv[2 * i], dv = dUv[2 * i + 1];
      const float e0 = dot(dJ0, R2), e1 = dot(dJ1, R2);
      const float dtx = -fx / z2 * e0, dty = -fy / z2 * e1;
      float dz = -fx / z2 * dot(dJ0, R0) - fy / z2 * dot(dJ1, R1) + 2.0 * fx * tx / z3 * e0 +
                 2.0 * fy * ty / z3 * e1 - fx * p.x / z2 * du - fy * p.y / z2 * dv;
      float dpx = fx / z * du, dpy = fy / z * dv;
      if (rx >= -lx && rx <= lx) dpx += dtx;
      else dz += dtx * (tx / z);
      if (ry >= -ly && ry <= ly) dpy += dty;
      else dz += dty * (ty / z);
      float dpz = p.z > nearPlane ? dz : 0.0;
      if (pc.flags.x != 0u && p.z > 1e-6) dpz += -dInverseDepth[3 * i] / (p.z * p.z);
      const vec3 dp = vec3(dpx, dpy, dpz);
      const vec3 cam0 = vec3(dot(dJ0, R0), dot(dJ0, R1), dot(dJ0, R2));
      const vec3 cam1 = vec3(dot(dJ1, R0), dot(dJ1, R1), dot(dJ1, R2));
      rotation += cross(p, dp) + cross(cam0, vec3(fx / z, 0.0, -fx * tx / z2)) +
                  cross(cam1, vec3(0.0, fy / z, -fy * ty / z2));
      translation += dp;
    }
  }

  sums[0][local] = rotation.x;
  sums[1][local] = rotation.y;
  sums[2][local] = rotation.z;
  sums[3][local] = translation.x;
  sums[4][local] = translation.y;
  sums[5][local] = translation.z;
  barrier();
  for (uint stride = 128u; stride > 0u; stride >>= 1) {
    if (local < stride)
      for (uint k = 0; k < 6u; ++k) sums[k][local] += sums[k][local + stride];
    barrier();
  }
  const uint group = linearGroup();
  if (local < 6u && group * 256u < n) partials[6u * group + local] = sums[local][0];
}
