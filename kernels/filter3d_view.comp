#version 450
// One training camera's pass of the 3D filter: per splat, the smallest depth at which a camera
// sees it inside its frame (plus a margin) and the smallest distance to any camera centre.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  vec4 row0;  // world to camera, [R | t] by rows
  vec4 row1;
  vec4 row2;
  vec4 intrinsics;  // fx, fy, cx, cy
  vec4 frame;       // width, height, near limit, margin (fraction of the size)
  uint count;
} pc;
layout(std430, binding = 0) readonly buffer Means { float means[]; };
layout(std430, binding = 1) buffer Depth { float nearestDepth[]; };
layout(std430, binding = 2) buffer Distance { float nearestDistance[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.count) return;
  const vec4 p = vec4(means[3 * i], means[3 * i + 1], means[3 * i + 2], 1.0);
  const vec3 c = vec3(dot(pc.row0, p), dot(pc.row1, p), dot(pc.row2, p));
  nearestDistance[i] = min(nearestDistance[i], length(c));
  if (c.z <= pc.frame.z) return;
  const float u = pc.intrinsics.x * c.x / c.z + pc.intrinsics.z;
  const float v = pc.intrinsics.y * c.y / c.z + pc.intrinsics.w;
  const float mu = pc.frame.w * pc.frame.x;
  const float mv = pc.frame.w * pc.frame.y;
  if (u < -mu || u > pc.frame.x + mu || v < -mv || v > pc.frame.y + mv) return;
  nearestDepth[i] = min(nearestDepth[i], c.z);
}
