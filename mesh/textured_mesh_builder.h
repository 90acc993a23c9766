#pragma once

#include "mesh/mesh_types.h"

#include <array>
#include <cstdint>
#include <vector>

// The steps of the textured mesh builder (buildTexturedMesh in mesh/mesh_builders.h) that need
// no GPU: vertex normals, one texel sample a covered atlas pixel, and the texture's last repairs.
namespace vesk::gs {

// Area-weighted: (0, 0, 1) for a vertex without faces, zero for one whose faces cancel out.
std::vector<std::array<float, 3>> vertexNormals(const ColliderMesh& mesh);

struct TexelPlacement {
  std::vector<std::int32_t> texelMap;             // W × H: sample index, −1 for none
  std::vector<std::array<float, 4>> positions;    // w = 0
  std::vector<std::array<float, 4>> normals;      // unit or zero, w = 0
};

// Pass 1 claims pixels whose centres lie inside a triangle, pass 2 the rim within 0.71 texel of
// an edge; the first triangle in order wins a pixel. uv: texels, two per vertex.
TexelPlacement placeTexels(const std::vector<float>& uv, const std::vector<std::uint32_t>& indices,
                           const std::vector<std::array<float, 3>>& positions,
                           const std::vector<std::array<float, 3>>& normals, int width, int height);

// Colours seen pixels from their accumulated weights, fills the rest from nearby samples, grows
// 16 rings of gutter, and gives what is left the mean colour (grey without any). rgba: W × H × 4.
void finishTexture(const TexelPlacement& placement, const std::vector<std::array<float, 4>>& accumulation,
                   float spacing, int width, int height, std::vector<std::uint8_t>& rgba);

}  // namespace vesk::gs
