#version 450
// One (tile, splat) key per overlap, laid down in depth order so that the stable tile sort keeps
// each tile's splats front to back.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n, width, height, tileSize, tilesX, tilesY, pad0, pad1; } pc;
layout(std430, binding = 0) readonly buffer Order { uint sortedByDepth[]; };
layout(std430, binding = 1) readonly buffer Uv { float uv[]; };
layout(std430, binding = 2) readonly buffer Rxy { float rxy[]; };
layout(std430, binding = 3) readonly buffer Conic { float conic[]; };
layout(std430, binding = 4) readonly buffer Opacity { float opacity[]; };
layout(std430, binding = 5) readonly buffer Valid { int valid[]; };
layout(std430, binding = 6) readonly buffer Counts { uint counts[]; };
layout(std430, binding = 7) writeonly buffer TileKeys { uint tileKeys[]; };
layout(std430, binding = 8) writeonly buffer GaussIds { uint gaussIds[]; };

#include "tile_overlap.glsl"

void main() {
  const uint k = linearIndex();
  if (k >= pc.n) return;
  const uint g = sortedByDepth[k];
  const int tilesX = int(pc.tilesX), tilesY = int(pc.tilesY);
  const float W = float(pc.width), H = float(pc.height);
  uint written = 0u;
  TileSpan span;
  if (tileSpan(g, tilesX, tilesY, span)) {
    const Footprint f = footprintOf(g);
    const uint first = counts[k];
    for (int ty = span.ty0; ty <= span.ty1; ++ty)
      for (int tx = span.tx0; tx <= span.tx1; ++tx) {
        if (!tileReached(f, tx, ty, W, H)) continue;
        const uint at = first + written;
        tileKeys[at] = uint(ty * tilesX + tx);
        gaussIds[at] = g;
        ++written;
      }
  }
}
