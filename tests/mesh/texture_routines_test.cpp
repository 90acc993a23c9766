/*
 * Tests the helpers for textured meshes: growing colours into neighbouring texels, colouring
 * texels from samples nearby in space, finding the nearest triangle edge, cutting a mesh into
 * chunks and printing numbers. The two colouring routines change an RGBA buffer and its mask
 * together: a set mask entry marks a texel that has a colour and can pass it on.
 */
#include "mesh/texture_routines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::gs {
namespace {

TEST(DilateTexture, GrowsOneRingAPassFromColoursBeforeThePass) {
  std::vector<std::uint8_t> rgba(5 * 5 * 4, 0), mask(25, 0);
  dilateTexture(rgba, mask, 5, 5, 3);
  EXPECT_EQ(mask, std::vector<std::uint8_t>(25, 0));  // nothing to grow from

  const std::size_t centre = 12;
  rgba[4 * centre] = 200;
  rgba[4 * centre + 1] = 100;
  rgba[4 * centre + 2] = 50;
  rgba[4 * centre + 3] = 255;
  mask[centre] = 1;
  dilateTexture(rgba, mask, 5, 5, 1);
  int coloured = 0;
  for (std::uint8_t m : mask) coloured += m;
  // One pass reaches the eight neighbours, diagonals included, so 1 + 8 = 9 texels are set and the
  // corners, two steps away, are not.
  EXPECT_EQ(coloured, 9);
  EXPECT_EQ(mask[0], 0);
  // Two passes from the centre already cover a 5 × 5 image; the passes left over must change
  // nothing.
  dilateTexture(rgba, mask, 5, 5, 5);
  for (std::size_t i = 0; i < 25; ++i) {
    ASSERT_TRUE(mask[i]);
    EXPECT_EQ(rgba[4 * i], 200);
    EXPECT_EQ(rgba[4 * i + 1], 100);
    EXPECT_EQ(rgba[4 * i + 2], 50);
    EXPECT_EQ(rgba[4 * i + 3], 255);
  }
}

TEST(FillUncolouredTexels, TakesColoursOfNearbyCellsOnly) {
  // Texel 0 coloured at x = 0; texel 1 one cell away, texel 2 three cells away.
  std::vector<std::uint8_t> rgba = {90, 60, 30, 255, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> before = rgba;
  std::vector<std::uint8_t> mask = {1, 0, 0};
  // The map is the identity, so texel i goes with sample i.
  const std::vector<std::int32_t> map = {0, 1, 2};
  std::vector<TexelSample> samples(3);
  samples[0].x = 0.5f;
  samples[1].x = 1.5f;
  samples[2].x = 3.5f;
  // A cell size of zero or NaN cannot divide space into cells, so both buffers have to stay as
  // they were. The copies keep the originals fresh for the real call below.
  for (float cell : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<std::uint8_t> m = mask, c = rgba;
    fillUncolouredTexels(c, m, map, samples, cell);
    EXPECT_EQ(c, before);
    EXPECT_EQ(m, mask);
  }
  // With cells of size 1 the samples fall into cells 0, 1 and 3. Texel 1 takes the colour from the
  // cell next to it, and texel 2 finds none in reach.
  fillUncolouredTexels(rgba, mask, map, samples, 1.0f);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + 4, rgba.begin() + 8), (std::vector<std::uint8_t>{90, 60, 30, 255}));
  EXPECT_EQ(rgba[8], 0);
}

TEST(NearestTriangleEdge, PicksTheClosestEdgeWithinReach) {
  const std::array<float, 2> a{0, 0}, b{4, 0}, c{0, 4};
  // The result holds the weights of a, b and c at the closest point on the outline, so a point on
  // corner a gives 1, 0, 0.
  EXPECT_EQ(nearestTriangleEdge(a, a, b, c, 1.0f), (std::array<float, 3>{1, 0, 0}));
  // The point lies 0.5 below the middle of edge ab, within the reach of 1, so a and b weigh half
  // each.
  EXPECT_EQ(nearestTriangleEdge({2, -0.5f}, a, b, c, 1.0f), (std::array<float, 3>{0.5f, 0.5f, 0}));
  // (2.5, 2.5) is about 0.71 from the edge between b and c and lands on its middle, (2, 2).
  const auto onHypotenuse = nearestTriangleEdge({2.5f, 2.5f}, a, b, c, 1.0f);
  ASSERT_TRUE(onHypotenuse);
  EXPECT_NEAR((*onHypotenuse)[1], 0.5f, 1e-6f);
  EXPECT_NEAR((*onHypotenuse)[2], 0.5f, 1e-6f);
  EXPECT_FALSE(nearestTriangleEdge({10, 10}, a, b, c, 1.0f));
}

TEST(SplitForAtlas, ChunksCoverEveryTriangleWithLocalIndices) {
  // A strip of 10 triangles along x.
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  for (int i = 0; i <= 10; ++i) {
    positions.insert(positions.end(), {float(i), 0, 0});
    positions.insert(positions.end(), {float(i), 1, 0});
  }
  // Vertex 2i is the lower and 2i + 1 the upper one at x = i, so each triangle takes two lower
  // vertices and the upper right one.
  for (std::uint32_t i = 0; i < 10; ++i) indices.insert(indices.end(), {2 * i, 2 * i + 2, 2 * i + 3});
  const auto whole = splitForAtlas(positions, indices, 10);
  ASSERT_EQ(whole.size(), 1u);
  // The chunk's vertices hold the numbers of the original mesh in order of first use, here 0, 2, 3
  // from the first triangle.
  EXPECT_EQ(whole[0].vertices[0], 0u);
  EXPECT_EQ(whole[0].vertices[1], 2u);
  EXPECT_EQ(whole[0].vertices[2], 3u);
  EXPECT_EQ(whole[0].indices.size(), 30u);

  const auto pieces = splitForAtlas(positions, indices, 3);
  std::size_t triangles = 0;
  for (const AtlasChunk& chunk : pieces) {
    // The limit counts triangles, so three of them allow nine indices.
    EXPECT_LE(chunk.indices.size(), 9u);
    triangles += chunk.indices.size() / 3;
    // Indices are local to the chunk and point into its own vertex list, which leads back to the
    // mesh.
    for (std::uint32_t local : chunk.indices) EXPECT_LT(local, chunk.vertices.size());
  }
  EXPECT_EQ(triangles, 10u);
  // The upper half along x comes first.
  EXPECT_GE(positions[3 * pieces.front().vertices[0]], 5.0f);
}

TEST(FormatNumber, NineSignificantDigitsShortestForm) {
  EXPECT_EQ(formatNumber(0.5), "0.5");
  EXPECT_EQ(formatNumber(1e-10), "1e-10");
  // Nine significant digits are kept; shorter values such as 0.5 get no trailing zeros.
  EXPECT_EQ(formatNumber(1.0 / 3.0), "0.333333333");
  EXPECT_EQ(formatNumber(1e30), "1e+30");
  EXPECT_EQ(formatNumber(-2), "-2");
}

}  // namespace
}  // namespace vesk::gs
