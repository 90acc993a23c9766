#version 450
// Projects every splat into the view: screen position, inverse 2D covariance, depth, on-screen
// extent, visibility and view-dependent colour. Every splat's outputs are written, visible or not.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "splat_math.glsl"

layout(push_constant) uniform Push {
  vec4 row0;     // rotation row 0, translation x
  vec4 row1;
  vec4 row2;
  vec4 intr;     // fx, fy, cx, cy
  vec4 limits;   // near, far, dilation, radius limit
  vec4 centre;   // camera centre, 0
  uvec4 sizes;   // n, W, H, SH degree
} pc;

layout(std430, binding = 0) readonly buffer Means { float means[]; };
layout(std430, binding = 1) readonly buffer Quats { float quats[]; };
layout(std430, binding = 2) readonly buffer Scales { float scales[]; };
layout(std430, binding = 3) readonly buffer ShDc { float shDc[]; };
layout(std430, binding = 4) readonly buffer ShRest { float shRest[]; };
layout(std430, binding = 5) readonly buffer Opacity { float opacity[]; };
layout(std430, binding = 6) writeonly buffer Uv { float uvOut[]; };
layout(std430, binding = 7) writeonly buffer Conic { float conicOut[]; };
layout(std430, binding = 8) writeonly buffer Depth { float depthOut[]; };
layout(std430, binding = 9) writeonly buffer Rxy { float rxyOut[]; };
layout(std430, binding = 10) writeonly buffer Valid { int validOut[]; };
layout(std430, binding = 11) writeonly buffer Color { float colorOut[]; };

void main() {
  const uint i = linearIndex();
  const uint n = pc.sizes.x;
  if (i >= n) return;
  const float W = float(pc.sizes.y), H = float(pc.sizes.z);
  const int degree = int(pc.sizes.w);
  const float fx = pc.intr.x, fy = pc.intr.y, cx = pc.intr.z, cy = pc.intr.w;
  const float nearPlane = pc.limits.x, farPlane = pc.limits.y, dilation = pc.limits.z;
  const vec3 R0 = pc.row0.xyz, R1 = pc.row1.xyz, R2 = pc.row2.xyz;

  const vec3 mean = vec3(means[3 * i], means[3 * i + 1], means[3 * i + 2]);
  const vec3 p = vec3(dot(R0, mean) + pc.row0.w, dot(R1, mean) + pc.row1.w, dot(R2, mean) + pc.row2.w);
  const float z = max(p.z, nearPlane);
  const float u = fx * p.x / z + cx;
  const float v = fy * p.y / z + cy;

  const mat3 rot = rotationOfQuat(vec4(quats[4 * i], quats[4 * i + 1], quats[4 * i + 2], quats[4 * i + 3]));
  const vec3 s = vec3(scales[3 * i], scales[3 * i + 1], scales[3 * i + 2]);
  const mat3 M = mat3(rot[0] * s.x, rot[1] * s.y, rot[2] * s.z);
  const mat3 sigma = M * transpose(M);

  const float lx = 0.5 * W / fx, ly = 0.5 * H / fy;
  const float tx = clamp(p.x / z, -1.3 * lx, 1.3 * lx) * z;
  const float ty = clamp(p.y / z, -1.3 * ly, 1.3 * ly) * z;
  const vec3 J0 = (fx / z) * R0 - (fx * tx / (z * z)) * R2;
  const vec3 J1 = (fy / z) * R1 - (fy * ty / (z * z)) * R2;

  const vec3 sJ0 = sigma * J0, sJ1 = sigma * J1;
  const float a = dot(J0, sJ0) + dilation;
  const float b = dot(J0, sJ1);
  const float c = dot(J1, sJ1) + dilation;
  const float det = a * c - b * b;
  const float detFloor = max(det, 1e-12);

  const float lambda = 0.5 * (a + c) + sqrt(max(0.25 * (a + c) * (a + c) - detFloor, 0.0));
  const float radius = 3.0 * sqrt(max(lambda, 1e-12));
  const float k = sqrt(2.0 * log(max(255.0 * opacity[i], 1.0)));
  const float rx = min(k * sqrt(max(a, 0.0)), radius);
  const float ry = min(k * sqrt(max(c, 0.0)), radius);
  const bool visible = p.z > nearPlane && p.z < farPlane && det > 1e-12 && radius < pc.limits.w &&
                       rx > 0.0 && ry > 0.0 && u + rx > 0.0 && u - rx < W && v + ry > 0.0 && v - ry < H;

  uvOut[2 * i] = u;
  uvOut[2 * i + 1] = v;
  conicOut[3 * i] = c / detFloor;
  conicOut[3 * i + 1] = -b / detFloor;
  conicOut[3 * i + 2] = a / detFloor;
  depthOut[i] = p.z;
  rxyOut[2 * i] = rx;
  rxyOut[2 * i + 1] = ry;
  validOut[i] = visible ? 1 : 0;

  vec3 d = mean - pc.centre.xyz;
  d /= max(length(d), 1e-12);
  float basis[16];
  shBasis(d, degree, basis);
  vec3 colour = basis[0] * vec3(shDc[3 * i], shDc[3 * i + 1], shDc[3 * i + 2]);
  const int terms = (degree + 1) * (degree + 1);
  for (int j = 1; j < terms; ++j) {
    const uint at = 3u * (15u * i + uint(j) - 1u);
    colour += basis[j] * vec3(shRest[at], shRest[at + 1u], shRest[at + 2u]);
  }
  colour = max(colour + 0.5, vec3(0.0));
  colorOut[3 * i] = colour.r;
  colorOut[3 * i + 1] = colour.g;
  colorOut[3 * i + 2] = colour.b;
}
