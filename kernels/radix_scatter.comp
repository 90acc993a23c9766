#version 450
// One radix pass over a block of pairs: walks the block in order and writes each pair to its
// block's start for its digit plus the pairs of that digit already written, so equal digits
// keep their order. One invocation a block; only real pairs are read and written. For a small
// histogram the host skips its scan and each invocation sums the counts before its own.
layout(local_size_x = 8, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "radix_digits.glsl"

layout(push_constant) uniform Push {
  uint n;
  uint shift;
  uint blocks;
  uint flags;  // 1: wide pass; 2: the histogram holds counts, not yet scanned; bits 8-15 as in radix_hist
} pc;
layout(std430, binding = 0) readonly buffer InKeys { uint inKeys[]; };
layout(std430, binding = 1) readonly buffer InValues { uint inValues[]; };
layout(std430, binding = 2) writeonly buffer OutKeys { uint outKeys[]; };
layout(std430, binding = 3) writeonly buffer OutValues { uint outValues[]; };
layout(std430, binding = 4) readonly buffer Offsets { uint offsets[]; };

void main() {
  const uint b = linearIndex();
  if (b >= pc.blocks) return;
  const RadixDigits r = radixDigits(pc.flags, pc.shift);
  const uint base = b * r.blockKeys;
  const uint m = min(r.blockKeys, pc.n - base);
  uint next[256];
  if ((pc.flags & 2u) != 0u) {
    uint running = 0u;
    for (uint d = 0u; d < r.digits; ++d)
      for (uint c = 0u; c < pc.blocks; ++c) {
        if (c == b) next[d] = running;
        running += offsets[d * pc.blocks + c];
      }
  } else {
    for (uint d = 0u; d < r.digits; ++d) next[d] = offsets[d * pc.blocks + b];
  }
  for (uint j = 0u; j < m; ++j) {
    const uint key = inKeys[base + j];
    const uint destination = next[(key >> pc.shift) & r.mask]++;
    outKeys[destination] = key;
    outValues[destination] = inValues[base + j];
  }
}
