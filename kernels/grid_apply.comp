#version 450
// Applies the view's tone grid to each pixel, keeping the colour it started from.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#include "grid_push.glsl"
#include "tone_grid.glsl"

layout(std430, binding = 0) buffer Rgb { float rgb[]; };
layout(std430, binding = 1) writeonly buffer Saved { float saved[]; };
layout(std430, binding = 2) readonly buffer Grid { float grid[]; };

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= pc.W || y >= pc.H) return;
  const uint p = y * pc.W + x;
  const vec3 c = vec3(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]);
  saved[3 * p] = c.r;
  saved[3 * p + 1] = c.g;
  saved[3 * p + 2] = c.b;
  const GridCorners corners = gridCorners(x, y, pc.W, pc.H, c);
  const uint base = pc.view * 24576;
  float A[12] = float[12](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  for (uint b = 0; b < 8; ++b)
    for (uint k = 0; k < 12; ++k) A[k] += corners.weight[b] * grid[base + corners.cell[b] * 12 + k];
  for (uint r = 0; r < 3; ++r)
    rgb[3 * p + r] = A[4 * r] * c.r + A[4 * r + 1] * c.g + A[4 * r + 2] * c.b + A[4 * r + 3];
}
