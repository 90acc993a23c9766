#version 450
// Each tile's first position in the sorted tile keys (lower bound); entry T is the key count.
// When the rasterizer walks long lists in chunks, each tile also marks the chunk dispatches its
// list needs: entry c of the indirect sizes becomes one group a tile (the host zeroes them first).
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint keyCount, tileCount, tilesX, tilesY, chunkEntries, chunks; } pc;
layout(std430, binding = 0) readonly buffer Keys { uint keys[]; };
layout(std430, binding = 1) writeonly buffer Offsets { int offsets[]; };
layout(std430, binding = 2) writeonly buffer Chunks { uint chunkGroups[]; };

uint lowerBound(uint t, uint lo) {
  uint hi = pc.keyCount;
  while (lo < hi) {
    const uint mid = lo + (hi - lo) / 2u;
    if (keys[mid] < t) lo = mid + 1u; else hi = mid;
  }
  return lo;
}

void main() {
  const uint t = linearIndex();
  if (t > pc.tileCount) return;
  const uint first = lowerBound(t, 0u);
  offsets[t] = int(first);
  if (pc.chunks > 1u && t < pc.tileCount) {
    const uint length = lowerBound(t + 1u, first) - first;
    const uint needed = min((length + pc.chunkEntries - 1u) / pc.chunkEntries, pc.chunks);
    for (uint c = 1u; c < needed; ++c) {  // every tile writes the same sizes
      chunkGroups[3u * c] = pc.tilesX;
      chunkGroups[3u * c + 1u] = pc.tilesY;
      chunkGroups[3u * c + 2u] = 1u;
    }
  }
}
