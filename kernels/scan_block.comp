#version 450
// Exclusive scan inside each block of 1024 counts; writes each block's total to sums[block].
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; } pc;
layout(std430, binding = 0) buffer Data { uint data[]; };
layout(std430, binding = 1) writeonly buffer Sums { uint sums[]; };

shared uint partial[256];

void main() {
  const uint b = linearGroup();
  const uint blocks = (pc.n >> 10) + ((pc.n & 1023u) != 0u ? 1u : 0u);
  if (b >= blocks) return;  // spare groups of a folded dispatch leave together
  const uint t = gl_LocalInvocationID.x;
  const uint first = b * 1024u + 4u * t;

  uint v[4];
  uint s = 0u;
  for (uint k = 0u; k < 4u; ++k) {
    const uint e = first + k;
    v[k] = e < pc.n ? data[e] : 0u;
    s += v[k];
  }
  partial[t] = s;
  barrier();
  for (uint offset = 1u; offset < 256u; offset <<= 1u) {
    uint x = partial[t];
    if (t >= offset) x += partial[t - offset];
    barrier();
    partial[t] = x;
    barrier();
  }
  uint prefix = partial[t] - s;
  const uint total = partial[255];
  barrier();

  for (uint k = 0u; k < 4u; ++k) {
    const uint e = first + k;
    if (e < pc.n) data[e] = prefix;
    prefix += v[k];
  }
  if (t == 0u) sums[b] = total;
}
