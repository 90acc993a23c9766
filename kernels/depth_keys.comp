#version 450
// Depth sort keys: the depth's bit pattern for visible splats (all beyond the near plane, so the
// patterns sort like the floats), all ones for the rest so they sort last.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; } pc;
layout(std430, binding = 0) readonly buffer Depth { float depth[]; };
layout(std430, binding = 1) readonly buffer Valid { int valid[]; };
layout(std430, binding = 2) writeonly buffer Keys { uint keys[]; };
layout(std430, binding = 3) writeonly buffer Vals { uint vals[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  keys[i] = valid[i] != 0 ? floatBitsToUint(depth[i]) : 0xFFFFFFFFu;
  vals[i] = i;
}
