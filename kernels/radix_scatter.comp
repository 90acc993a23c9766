#version 450
// One radix pass: sorts each block of 1024 pairs by the digit with four stable one-bit splits in
// shared memory, then writes each pair to its block's start for that digit plus its rank.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint n;
  uint shift;
  uint blocks;
} pc;
layout(std430, binding = 0) readonly buffer InKeys { uint inKeys[]; };
layout(std430, binding = 1) readonly buffer InValues { uint inValues[]; };
layout(std430, binding = 2) writeonly buffer OutKeys { uint outKeys[]; };
layout(std430, binding = 3) writeonly buffer OutValues { uint outValues[]; };
layout(std430, binding = 4) readonly buffer Offsets { uint offsets[]; };

shared uint sharedKeys[1024];
shared uint sharedValues[1024];
shared uint digitStart[16];
shared uint zeroCount[256];

uint digitOf(uint key) { return (key >> pc.shift) & 15u; }

void main() {
  const uint b = linearGroup();
  if (b >= pc.blocks) return;  // spare groups of a folded dispatch
  const uint t = gl_LocalInvocationID.x;
  const uint base = b * 1024u;
  const uint m = pc.n > base ? min(1024u, pc.n - base) : 0u;

  uint key[4];
  uint value[4];
  for (uint k = 0u; k < 4u; ++k) {
    const uint j = 4u * t + k;
    if (j < m) {
      key[k] = inKeys[base + j];
      value[k] = inValues[base + j];
    } else {
      key[k] = 0xFFFFFFFFu;  // filler sorts after every real key of digit 15
      value[k] = 0u;
    }
  }

  for (uint i = 0u; i < 4u; ++i) {
    const uint bit = pc.shift + i;
    uint zeros = 0u;
    for (uint k = 0u; k < 4u; ++k) zeros += ((key[k] >> bit) & 1u) == 0u ? 1u : 0u;
    zeroCount[t] = zeros;
    barrier();
    for (uint offset = 1u; offset < 256u; offset <<= 1u) {
      uint x = zeroCount[t];
      if (t >= offset) x += zeroCount[t - offset];
      barrier();
      zeroCount[t] = x;
      barrier();
    }
    const uint before = zeroCount[t] - zeros;
    const uint totalZeros = zeroCount[255];
    uint z = 0u;
    for (uint k = 0u; k < 4u; ++k) {
      const bool clear = ((key[k] >> bit) & 1u) == 0u;
      const uint position = clear ? before + z : totalZeros + (4u * t + k - before - z);
      if (clear) ++z;
      sharedKeys[position] = key[k];
      sharedValues[position] = value[k];
    }
    barrier();
    for (uint k = 0u; k < 4u; ++k) {
      key[k] = sharedKeys[4u * t + k];
      value[k] = sharedValues[4u * t + k];
    }
    barrier();
  }

  for (uint k = 0u; k < 4u; ++k) {
    const uint j = 4u * t + k;
    const uint d = digitOf(key[k]);
    if (j == 0u || digitOf(sharedKeys[j - 1u]) != d) digitStart[d] = j;
  }
  barrier();

  for (uint k = 0u; k < 4u; ++k) {
    const uint j = 4u * t + k;
    if (j >= m) continue;
    const uint d = digitOf(key[k]);
    const uint destination = offsets[d * pc.blocks + b] + (j - digitStart[d]);
    outKeys[destination] = key[k];
    outValues[destination] = value[k];
  }
}
