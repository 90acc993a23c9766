#version 450
// Counts the digit of each block of keys: 4 bits ((key >> shift) & 15) over blocks of 1024 keys,
// or, in a wide pass, 8 bits over blocks of 16384 keys. The histogram is digit-major (digit d
// of block b at d * blocks + b) so that its exclusive scan gives every block's output start per
// digit. One invocation walks one block in order: no barriers or shared atomics, and on a CPU
// device every lane's load is one key of its own block.
layout(local_size_x = 8, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "radix_digits.glsl"

layout(push_constant) uniform Push {
  uint n;
  uint shift;
  uint blocks;
  uint flags;  // 1: wide pass; bits 8-15: log2 of the block size when not the default
} pc;
layout(std430, binding = 0) readonly buffer Keys { uint keys[]; };
layout(std430, binding = 1) writeonly buffer Histogram { uint histogram[]; };

void main() {
  const uint b = linearIndex();
  if (b >= pc.blocks) return;
  const RadixDigits r = radixDigits(pc.flags, pc.shift);
  const uint base = b * r.blockKeys;
  const uint m = min(r.blockKeys, pc.n - base);
  uint counter[256];
  for (uint d = 0u; d < r.digits; ++d) counter[d] = 0u;
  for (uint j = 0u; j < m; ++j) ++counter[(keys[base + j] >> pc.shift) & r.mask];
  for (uint d = 0u; d < r.digits; ++d) histogram[d * pc.blocks + b] = counter[d];
}
