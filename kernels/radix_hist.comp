#version 450
// Counts the 4-bit digit (key >> shift) & 15 of each block of 1024 keys; the histogram is
// digit-major (digit d of block b at d * blocks + b) so that its exclusive scan gives every
// block's output start per digit.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint n;
  uint shift;
  uint blocks;
} pc;
layout(std430, binding = 0) readonly buffer Keys { uint keys[]; };
layout(std430, binding = 1) writeonly buffer Histogram { uint histogram[]; };

shared uint counter[16];

void main() {
  const uint b = linearGroup();
  if (b >= pc.blocks) return;  // spare groups of a folded dispatch
  const uint t = gl_LocalInvocationID.x;
  if (t < 16u) counter[t] = 0u;
  barrier();
  for (uint k = 0u; k < 4u; ++k) {
    const uint e = b * 1024u + k * 256u + t;
    if (e < pc.n) atomicAdd(counter[(keys[e] >> pc.shift) & 15u], 1u);
  }
  barrier();
  if (t < 16u) histogram[t * pc.blocks + b] = counter[t];
}
