#pragma once

#include "mesh/mesh_types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

// Cuts the simplified surface into charts and packs them into one atlas no larger than the
// requested size, changing the texel density until the charts fill most of the longer side.
namespace vesk::gs {

struct AtlasMesh {
  std::vector<std::uint32_t> xref;     // per output vertex: the source vertex it copies
  std::vector<float> uv;               // two per output vertex, texels, y down from the top
  std::vector<std::uint32_t> indices;  // three per triangle
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What one pack produced.
struct AtlasPack {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t atlasCount = 0;
  float texelsPerUnit = 0.0f;
};

// The fitting loop over packs: first is the pack the kit chose its density for; pack(tpu)
// packs again at that density. At most eight repacks and one final one; returns the pack that
// fits one atlas of side resolution, or throws "xatlas could not fit the mesh into one texture".
AtlasPack fitAtlasDensity(const AtlasPack& first, int resolution, const std::function<AtlasPack(float)>& pack,
                          const Cancel& cancel);

// The atlas kit's progress hook: false (stop) once the cancellation check, passed as user data,
// says stop.
bool atlasProgress(int category, int progress, void* userData);

// Throws std::runtime_error: "there is no surface to unwrap", "the surface is all slivers: its
// faces have no area to lay a texture on", "xatlas: " + the kit's text, "xatlas could not fit the
// mesh into one texture", "Cancelled".
AtlasMesh unwrapMesh(const std::vector<std::array<float, 3>>& positions, const std::vector<std::uint32_t>& indices,
                     int textureSize, const Cancel& cancel, int padding, int maxPieceTriangles);

}  // namespace vesk::gs
