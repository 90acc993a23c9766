#pragma once

#include "core/mesh_detail.h"

#include <cstdint>

// The mesh builders' option records and their presets by detail. Header-only like the detail
// itself: training jobs carry these records without linking the builders.
namespace vesk::gs {

struct ColliderOptions {
  std::int32_t grid = 256;            // fusion grid along the scene's longest side; Poisson depth
  std::int32_t maxTriangles = 50000;  // after simplification; 0 or below keeps the surface as is
  std::int32_t viewSize = 640;        // pixels, long side of the depth views of the extraction
  bool operator==(const ColliderOptions&) const = default;
};

struct TexturedMeshOptions {
  std::int32_t grid = 384;
  std::int32_t maxTriangles = 250000;
  std::int32_t textureSize = 4096;   // pixels, the atlas's longest side at most
  std::int32_t bakeViewSize = 2048;  // pixels, long side of the views baked into the texture
  bool operator==(const TexturedMeshOptions&) const = default;
};

// medium {256, 50000}, low {128, 10000}, high and ultra {384, 200000}; any other value medium.
inline ColliderOptions colliderOptionsFor(MeshDetail detail) {
  switch (detail) {
    case MeshDetail::Low: return {128, 10000, 640};
    case MeshDetail::High:
    case MeshDetail::Ultra: return {384, 200000, 640};
    default: return {256, 50000, 640};
  }
}

// medium {384, 250000}, low {256, 100000}, high {512, 600000}, ultra {640, 1200000}; the texture
// is 2048 or 8192 when asked for exactly, else 4096.
inline TexturedMeshOptions texturedMeshOptionsFor(MeshDetail detail, std::int32_t textureSize) {
  TexturedMeshOptions options;
  switch (detail) {
    case MeshDetail::Low: options.grid = 256; options.maxTriangles = 100000; break;
    case MeshDetail::High: options.grid = 512; options.maxTriangles = 600000; break;
    case MeshDetail::Ultra: options.grid = 640; options.maxTriangles = 1200000; break;
    default: options.grid = 384; options.maxTriangles = 250000; break;
  }
  options.textureSize = (textureSize == 2048 || textureSize == 8192) ? textureSize : 4096;
  options.bakeViewSize = 2048;
  return options;
}

}  // namespace vesk::gs
