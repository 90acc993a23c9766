#version 450
// Carries the per-splat gradients of centre, conic and colour back to the means, rotations,
// scales and SH coefficients, repeating the forward projection of each splat.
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
layout(std430, binding = 9) writeonly buffer GMeans { float gMeans[]; };
layout(std430, binding = 10) writeonly buffer GQuats { float gQuats[]; };
layout(std430, binding = 11) writeonly buffer DScales { float dScales[]; };
layout(std430, binding = 12) writeonly buffer GShDc { float gShDc[]; };
layout(std430, binding = 13) writeonly buffer GShRest { float gShRest[]; };

vec3 coefficient(uint i, int k) {
  if (k == 0) return vec3(shDc[3 * i], shDc[3 * i + 1], shDc[3 * i + 2]);
  const uint at = 3u * (15u * i + uint(k) - 1u);
  return vec3(shRest[at], shRest[at + 1u], shRest[at + 2u]);
}

void main() {
  const uint i = linearIndex();
  if (i >= pc.sizes.x) return;
  const float W = float(pc.sizes.y), H = float(pc.sizes.z);
  const int degree = int(pc.sizes.w);
  const int terms = (degree + 1) * (degree + 1);
  const float fx = pc.intr.x, fy = pc.intr.y;
  const float nearPlane = pc.limits.x, dilation = pc.limits.z;
  const vec3 R0 = pc.row0.xyz, R1 = pc.row1.xyz, R2 = pc.row2.xyz;
  const vec3 mean = vec3(means[3 * i], means[3 * i + 1], means[3 * i + 2]);

  // Colour.
  const vec3 dir = mean - pc.centre.xyz;
  const float len = max(length(dir), 1e-12);
  const vec3 dh = dir / len;
  float basis[16];
  shBasis(dh, degree, basis);
  vec3 raw = vec3(0.0);
  for (int k = 0; k < terms; ++k) raw += basis[k] * coefficient(i, k);
  const vec3 dColour = vec3(dColor[3 * i], dColor[3 * i + 1], dColor[3 * i + 2]);
  const vec3 dc = mix(vec3(0.0), dColour, greaterThan(raw + 0.5, vec3(0.0)));
  gShDc[3 * i] = dc.x * basis[0];
  gShDc[3 * i + 1] = dc.y * basis[0];
  gShDc[3 * i + 2] = dc.z * basis[0];
  for (int k = 1; k < 16; ++k) {
    const uint at = 3u * (15u * i + uint(k) - 1u);
    const vec3 g = k < terms ? dc * basis[k] : vec3(0.0);
    gShRest[at] = g.x;
    gShRest[at + 1u] = g.y;
    gShRest[at + 2u] = g.z;
  }
  vec3 basisGrad[16];
  shBasisGradient(dh, degree, basisGrad);
  vec3 ddh = vec3(0.0);
  for (int k = 1; k < terms; ++k) ddh += dot(dc, coefficient(i, k)) * basisGrad[k];
  const vec3 gm = (ddh - dh * dot(dh, ddh)) / len;

  if (valid[i] == 0) {
    for (int k = 0; k < 3; ++k) {
      dScales[3 * i + k] = 0.0;
      gMeans[3 * i + k] = gm[k];
    }
    for (int k = 0; k < 4; ++k) gQuats[4 * i + k] = 0.0;
    return;
  }

  // Projection.
  const vec3 p = vec3(dot(R0, mean) + pc.row0.w, dot(R1, mean) + pc.row1.w, dot(R2, mean) + pc.row2.w);
  const float z = max(p.z, nearPlane);
  const float lx = 1.3 * 0.5 * W / fx, ly = 1.3 * 0.5 * H / fy;
  const float rx = p.x / z, ry = p.y / z;
  const float tx = clamp(rx, -lx, lx) * z, ty = clamp(ry, -ly, ly) * z;
  const vec4 rawQuat = vec4(quats[4 * i], quats[4 * i + 1], quats[4 * i + 2], quats[4 * i + 3]);
  const mat3 rot = rotationOfQuat(rawQuat);
  const vec3 s = vec3(scales[3 * i], scales[3 * i + 1], scales[3 * i + 2]);
  const mat3 M = mat3(rot[0] * s.x, rot[1] * s.y, rot[2] * s.z);
  const mat3 sigma = M * transpose(M);
  const vec3 T0 = (fx / z) * R0 - (fx * tx / (z * z)) * R2;
  const vec3 T1 = (fy / z) * R1 - (fy * ty / (z * z)) * R2;
  const vec3 sT0 = sigma * T0, sT1 = sigma * T1;
  const float a = dot(T0, sT0) + dilation, b = dot(T0, sT1), c = dot(T1, sT1) + dilation;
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

  // 3D covariance, scales and rotation.
  const mat3 dSigma = ga * outerProduct(T0, T0) + gb * outerProduct(T0, T1) + gc * outerProduct(T1, T1);
  const mat3 dM = (dSigma + transpose(dSigma)) * M;
  mat3 dR;
  for (int j = 0; j < 3; ++j) {
    dScales[3 * i + j] = dot(dM[j], rot[j]);
    dR[j] = dM[j] * s[j];
  }
  const vec4 gq = quatGradientOfRotation(rawQuat, dR);
  for (int k = 0; k < 4; ++k) gQuats[4 * i + k] = gq[k];

  // Mean through the projection.
  const float du = dUv[2 * i], dv = dUv[2 * i + 1];
  const vec3 dT0 = 2.0 * ga * sT0 + gb * sT1;
  const vec3 dT1 = 2.0 * gc * sT1 + gb * sT0;
  const float e0 = dot(dT0, R2), e1 = dot(dT1, R2);
  const float z2 = z * z, z3 = z2 * z;
  const float dtx = -fx / z2 * e0, dty = -fy / z2 * e1;
  float dz = -fx / z2 * dot(dT0, R0) - fy / z2 * dot(dT1, R1) + 2.0 * fx * tx / z3 * e0 +
             2.0 * fy * ty / z3 * e1 - fx * p.x / z2 * du - fy * p.y / z2 * dv;
  float dpx = fx / z * du, dpy = fy / z * dv;
  if (rx >= -lx && rx <= lx) dpx += dtx;
  else dz += dtx * (tx / z);
  if (ry >= -ly && ry <= ly) dpy += dty;
  else dz += dty * (ty / z);
  const float dpz = p.z > nearPlane ? dz : 0.0;
  const vec3 gmean = gm + dpx * R0 + dpy * R1 + dpz * R2;
  for (int k = 0; k < 3; ++k) gMeans[3 * i + k] = gmean[k];
}
