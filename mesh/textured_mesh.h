#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vesk::gs {

// The textured mesh the builder fills and the glTF writer consumes; shares the splat PLY's
// coordinates.
struct TexturedMesh {
  std::vector<std::array<float, 3>> positions;  // scene units
  std::vector<std::array<float, 3>> normals;    // one unit normal per vertex
  std::vector<float> uvs;                       // u, v per vertex; v = 0 is the texture's top
  std::vector<std::uint32_t> indices;           // three per triangle
  std::vector<std::uint8_t> texture;            // RGBA, rows from the top, alpha 255
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool empty() const { return indices.empty(); }
};

}  // namespace vesk::gs
