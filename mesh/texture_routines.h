#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Small routines of the textured mesh: texture repairs, a texel-to-edge snap in UV space, the
// split of a mesh into chunks for the atlas, and the glTF text's numbers.
namespace vesk::gs {

// A texel's place on the surface; the four trailing bytes are the caller's.
struct TexelSample {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  std::uint8_t extra[4] = {0, 0, 0, 0};
};

struct AtlasChunk {
  std::vector<std::uint32_t> vertices;  // global indices, in order of first use
  std::vector<std::uint32_t> indices;   // local, three per triangle
};

// Grows the coloured region (mask non-zero) by one ring a pass, each texel taking the mean of
// its coloured 3 × 3 neighbours as they were before the pass. rgba: four bytes a texel.
void dilateTexture(std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& mask, int width, int height,
                   int passes);

// Colours unmasked texels that have a surface sample from coloured samples in nearby cells of
// a 3-D grid (up to two cells away). Does nothing unless cell is above 0 and finite.
void fillUncolouredTexels(std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& mask,
                          const std::vector<std::int32_t>& texelToSample, const std::vector<TexelSample>& samples,
                          float cell);

// Barycentric weights (for a, b, c) of the nearest point on the triangle's edges to p, when it
// lies within largest; ties keep the earlier edge.
std::optional<std::array<float, 3>> nearestTriangleEdge(std::array<float, 2> p, std::array<float, 2> a,
                                                        std::array<float, 2> b, std::array<float, 2> c,
                                                        float largest);

// Splits a triangle list into spatially coherent chunks of at most largest triangles each.
std::vector<AtlasChunk> splitForAtlas(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices,
                                      std::uint64_t largest);

// Nine significant digits in the shortest general notation, with a full stop.
std::string formatNumber(double value);

}  // namespace vesk::gs
