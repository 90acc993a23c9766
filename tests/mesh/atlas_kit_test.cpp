#include "mesh/atlas_kit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::atlas {
namespace {

// A flat 3 × 3 grid facing +z with two fins on its y = 0 border, tilted by 70° and by 85°.
struct FinnedGrid {
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  FinnedGrid() {
    for (int y = 0; y <= 3; ++y)
      for (int x = 0; x <= 3; ++x) positions.insert(positions.end(), {float(x), float(y), 0});
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = 0; x < 3; ++x) {
        const std::uint32_t a = y * 4 + x;
        indices.insert(indices.end(), {a, a + 1, a + 5, a, a + 5, a + 4});
      }
    const double rad = 3.14159265358979 / 180;
    for (const auto& [x, degrees] : {std::pair{0, 70.0}, std::pair{2, 85.0}}) {
      const auto q = static_cast<std::uint32_t>(positions.size() / 3);
      positions.insert(positions.end(),
                       {x + 0.5f, float(-std::cos(degrees * rad)), float(std::sin(degrees * rad))});
      indices.insert(indices.end(), {std::uint32_t(x + 1), std::uint32_t(x), q});
    }
  }
};

TEST(AtlasKit, SmallChartsJoinANeighbourTheyFaceAndOthersStayApart) {
  const FinnedGrid grid;
  Atlas atlas;
  MeshDecl decl;
  decl.vertexPositionData = grid.positions.data();
  decl.vertexCount = static_cast<std::uint32_t>(grid.positions.size() / 3);
  decl.vertexPositionStride = 12;
  decl.indexData = grid.indices.data();
  decl.indexCount = static_cast<std::uint32_t>(grid.indices.size());
  ASSERT_EQ(atlas.addMesh(decl, 1), AddMeshError::Success);
  atlas.computeCharts(ChartOptions{});
  EXPECT_EQ(atlas.chartCount, 2u);  // the grid with the 70° fin, and the 85° fin alone
  PackOptions pack;
  pack.padding = 2;
  pack.resolution = 256;
  atlas.packCharts(pack);
  EXPECT_EQ(atlas.atlasCount, 1u);
  ASSERT_EQ(atlas.meshes.size(), 1u);
  EXPECT_EQ(atlas.meshes[0].indexArray.size(), grid.indices.size());

  MeshDecl broken = decl;
  broken.indexCount = 4;
  EXPECT_EQ(atlas.addMesh(broken, 1), AddMeshError::InvalidIndexCount);
  std::vector<std::uint32_t> outside = {0, 1, 99};
  broken.indexData = outside.data();
  broken.indexCount = 3;
  EXPECT_EQ(atlas.addMesh(broken, 1), AddMeshError::IndexOutOfRange);
  EXPECT_STREQ(stringForEnum(AddMeshError::IndexOutOfRange), "Index out of range");
}

}  // namespace
}  // namespace vesk::atlas
