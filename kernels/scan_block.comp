#version 450
// Exclusive scan inside each block of counts; writes each block's total to sums[block]. A block
// is 1024 counts, or all n of them in one block when the host asks for it (span = n): one
// dispatch in place of a hierarchy of three for arrays that one workgroup walks quickly.
// Eight invocations a block, each summing an eighth of it in order: one barrier, and on a CPU
// device every lane's load is a count of its own.
layout(local_size_x = 8, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint n;
  uint span;  // counts a block: 0 for 1024, else a multiple of 8
} pc;
layout(std430, binding = 0) buffer Data { uint data[]; };
layout(std430, binding = 1) writeonly buffer Sums { uint sums[]; };

shared uint partial[8];

void main() {
  const uint span = pc.span == 0u ? 1024u : pc.span;
  const uint b = linearGroup();
  const uint blocks = pc.n / span + (pc.n % span != 0u ? 1u : 0u);
  if (b >= blocks) return;  // spare groups of a folded dispatch leave together
  const uint t = gl_LocalInvocationID.x;
  const uint share = span / 8u;
  const uint first = b * span + share * t;
  const uint last = min(first + share, pc.n);

  uint s = 0u;
  for (uint e = first; e < last; ++e) s += data[e];
  partial[t] = s;
  barrier();
  uint prefix = 0u, total = 0u;
  for (uint k = 0u; k < 8u; ++k) {
    if (k < t) prefix += partial[k];
    total += partial[k];
  }
  for (uint e = first; e < last; ++e) {
    const uint v = data[e];
    data[e] = prefix;
    prefix += v;
  }
  if (t == 0u) sums[b] = total;
}
