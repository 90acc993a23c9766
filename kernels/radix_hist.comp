#version 450
// Counts the 4-bit digit (key >> shift) & 15 of each block of 1024 keys; the histogram is
// digit-major (digit d of block b at d * blocks + b) so that its exclusive scan gives every
// block's output start per digit. One invocation walks one block in order: no barriers or
// shared atomics, and on a CPU device every lane's load is one key of its own block.
layout(local_size_x = 8, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint n;
  uint shift;
  uint blocks;
} pc;
layout(std430, binding = 0) readonly buffer Keys { uint keys[]; };
layout(std430, binding = 1) writeonly buffer Histogram { uint histogram[]; };

void main() {
  const uint b = linearIndex();
  if (b >= pc.blocks) return;
  const uint base = b * 1024u;
  const uint m = min(1024u, pc.n - base);
  uint counter[16];
  for (uint d = 0u; d < 16u; ++d) counter[d] = 0u;
  for (uint j = 0u; j < m; ++j) ++counter[(keys[base + j] >> pc.shift) & 15u];
  for (uint d = 0u; d < 16u; ++d) histogram[d * pc.blocks + b] = counter[d];
}
