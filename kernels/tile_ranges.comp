#version 450
// Each tile's first position in the sorted tile keys (lower bound); entry T is the key count.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint keyCount, tileCount; } pc;
layout(std430, binding = 0) readonly buffer Keys { uint keys[]; };
layout(std430, binding = 1) writeonly buffer Offsets { int offsets[]; };

void main() {
  const uint t = linearIndex();
  if (t > pc.tileCount) return;
  uint lo = 0u, hi = pc.keyCount;
  while (lo < hi) {
    const uint mid = lo + (hi - lo) / 2u;
    if (keys[mid] < t) lo = mid + 1u; else hi = mid;
  }
  offsets[t] = int(lo);
}
