#version 450
// Adds one view's colour to every texel sample the view sees squarely and unoccluded, weighted
// by the facing cosine to the fourth and the squared pixels per scene unit at its depth.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  vec4 row0, row1, row2;  // world to camera: rotation row and translation
  vec4 intrinsics;        // fx, fy, cx, cy
  uvec4 sizes;            // view width, view height, texels in the batch, 0
  vec4 tolerances;        // absolute depth tolerance, relative tolerance, nearest depth, 0
} pc;
layout(std430, binding = 0) readonly buffer Texels { vec4 texels[]; };
layout(std430, binding = 1) readonly buffer Normals { vec4 normals[]; };
layout(std430, binding = 2) readonly buffer Rgb { float rgb[]; };
layout(std430, binding = 3) readonly buffer Depth { float depth[]; };
layout(std430, binding = 4) buffer Colour { vec4 colour[]; };

vec3 pixel(uint x, uint y) {
  const uint i = 3u * (y * pc.sizes.x + x);
  return vec3(rgb[i], rgb[i + 1u], rgb[i + 2u]);
}

void main() {
  const uint i = linearIndex();
  if (i >= pc.sizes.z) return;
  const vec4 p = vec4(texels[i].xyz, 1.0);
  const vec3 c = vec3(dot(pc.row0, p), dot(pc.row1, p), dot(pc.row2, p));
  if (c.z <= pc.tolerances.z) return;
  const float u = pc.intrinsics.x * c.x / c.z + pc.intrinsics.z;
  const float v = pc.intrinsics.y * c.y / c.z + pc.intrinsics.w;
  const float width = float(pc.sizes.x), height = float(pc.sizes.y);
  if (u < 0.5 || v < 0.5 || u > width - 0.5 || v > height - 0.5) return;
  const float d = depth[uint(v) * pc.sizes.x + uint(u)];
  if (d <= 0.0) return;
  if (abs(d - c.z) > max(pc.tolerances.x, pc.tolerances.y * c.z)) return;
  const vec3 n = normals[i].xyz;
  const vec3 nc = vec3(dot(pc.row0.xyz, n), dot(pc.row1.xyz, n), dot(pc.row2.xyz, n));
  const float cosine = dot(nc, -c / length(c));
  if (cosine < 0.1) return;
  const float fu = u - 0.5, fv = v - 0.5;
  const uint x0 = uint(fu), y0 = uint(fv);
  const uint x1 = min(x0 + 1u, pc.sizes.x - 1u), y1 = min(y0 + 1u, pc.sizes.y - 1u);
  const float ax = fu - float(x0), ay = fv - float(y0);
  const vec3 top = mix(pixel(x0, y0), pixel(x1, y0), ax);
  const vec3 bottom = mix(pixel(x0, y1), pixel(x1, y1), ax);
  const vec3 seen = clamp(mix(top, bottom, ay), 0.0, 1.0);
  const float focal = pc.intrinsics.x / c.z;
  const float c2 = cosine * cosine;
  const float weight = c2 * c2 * focal * focal;
  colour[i] += vec4(weight * seen, weight);
}
