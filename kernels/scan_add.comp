#version 450
// Adds each block's scanned offset to its elements.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; } pc;
layout(std430, binding = 0) buffer Data { uint data[]; };
layout(std430, binding = 1) readonly buffer Sums { uint sums[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  data[i] += sums[i / 1024u];
}
