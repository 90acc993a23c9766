/*
 * Runs small hand-made meshes through the atlas steps in their required order: addMesh, then
 * computeCharts, then packCharts, with the results read from the Atlas object. The tests cover how
 * charts are merged, which meshes are refused, what a stop during packing leaves behind, and how
 * much memory a chart without area may take. Charts stay in the Atlas between packs, so one
 * computeCharts can serve several packCharts calls.
 */
#include "mesh/atlas_kit.h"

#include "tests/support/memory_limit.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>

namespace vesk::atlas {
namespace {

// A flat 3 × 3 grid facing +z with two fins on its y = 0 border, tilted by 70° and by 85°.
struct FinnedGrid {
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  // The grid takes vertices 0 to 15, four to a row, and the tips of the fins become 16 and 17.
  // That makes 18 grid triangles and 2 fin triangles.
  FinnedGrid() {
    for (int y = 0; y <= 3; ++y)
      for (int x = 0; x <= 3; ++x) positions.insert(positions.end(), {float(x), float(y), 0});
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = 0; x < 3; ++x) {
        const std::uint32_t a = y * 4 + x;
        // Both triangles run counter-clockwise seen from +z, which gives the grid its +z normal.
        // For the first cell they are 0, 1, 5 and 0, 5, 4.
        indices.insert(indices.end(), {a, a + 1, a + 5, a, a + 5, a + 4});
      }
    const double rad = 3.14159265358979 / 180;
    // The angle is measured between the normals of fin and grid. At 70° the tip lies at y =
    // -0.342, z = 0.940, and the fin's normal is (0, 0.940, 0.342), whose z part is cos 70°.
    for (const auto& [x, degrees] : {std::pair{0, 70.0}, std::pair{2, 85.0}}) {
      const auto q = static_cast<std::uint32_t>(positions.size() / 3);
      positions.insert(positions.end(),
                       {x + 0.5f, float(-std::cos(degrees * rad)), float(std::sin(degrees * rad))});
      // The border edge is listed from x + 1 back to x, against the direction the grid uses.
      // Neighbours that share an edge in opposite directions have matching windings, so the fin's
      // front side continues the grid's.
      indices.insert(indices.end(), {std::uint32_t(x + 1), std::uint32_t(x), q});
    }
  }
};

TEST(AtlasKit, SmallChartsJoinANeighbourTheyFaceAndOthersStayApart) {
  const FinnedGrid grid;
  Atlas atlas;
  // The declaration holds bare pointers into the grid's vectors, so the grid must stay alive and
  // unchanged while addMesh reads it. The stride of 12 is three 4-byte floats with no gap.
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

  // Each refusal changes a copy of the valid declaration. Four indices do not make whole
  // triangles, and index 99 lies past the 18 vertices.
  MeshDecl broken = decl;
  broken.indexCount = 4;
  EXPECT_EQ(atlas.addMesh(broken, 1), AddMeshError::InvalidIndexCount);
  std::vector<std::uint32_t> outside = {0, 1, 99};
  broken.indexData = outside.data();
  broken.indexCount = 3;
  EXPECT_EQ(atlas.addMesh(broken, 1), AddMeshError::IndexOutOfRange);
  EXPECT_STREQ(stringForEnum(AddMeshError::IndexOutOfRange), "Index out of range");
}

// An ASSERT inside a helper returns from the helper only, so a failed add is reported but the
// calling test carries on.
void add(Atlas& atlas, const std::vector<float>& positions, const std::vector<std::uint32_t>& indices) {
  MeshDecl decl;
  decl.vertexPositionData = positions.data();
  decl.vertexCount = static_cast<std::uint32_t>(positions.size() / 3);
  decl.vertexPositionStride = 12;
  decl.indexData = indices.data();
  decl.indexCount = static_cast<std::uint32_t>(indices.size());
  ASSERT_EQ(atlas.addMesh(decl, 1), AddMeshError::Success);
}

TEST(AtlasKit, AStopWhilePackingLeavesNothingPacked) {
  // Ten separate 2 × 2 patches: ten charts.
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  for (int patch = 0; patch < 10; ++patch) {
    // Each patch gets nine vertices of its own and starts 4 units after the last one while being 2
    // wide. No vertex is shared or coincides, so no two patches can join into one chart.
    const auto first = static_cast<std::uint32_t>(positions.size() / 3);
    for (int y = 0; y <= 2; ++y)
      for (int x = 0; x <= 2; ++x) positions.insert(positions.end(), {float(4 * patch + x), float(y), 0});
    for (std::uint32_t y = 0; y < 2; ++y)
      for (std::uint32_t x = 0; x < 2; ++x) {
        const std::uint32_t a = first + y * 3 + x;
        indices.insert(indices.end(), {a, a + 1, a + 4, a, a + 4, a + 3});
      }
  }
  Atlas atlas;
  add(atlas, positions, indices);
  atlas.computeCharts(ChartOptions{});
  ASSERT_EQ(atlas.chartCount, 10u);
  PackOptions pack;
  pack.padding = 2;
  pack.resolution = 256;

  // The counter is atomic so that the count stays right even when questions come from several
  // threads.
  struct Stop {
    std::atomic<int> asked{0};
    int at = 0;  // the packing step's first question answered "stop"
  };
  // The lambda captures nothing, so it can be passed as a plain function pointer, and its state
  // travels through the void pointer. Only questions from the packing step are counted. With at =
  // 2 the first is answered "go on" and the second, like any later one, "stop".
  const auto stopAt = [](ProgressCategory category, int, void* data) {
    auto& stop = *static_cast<Stop*>(data);
    return category != ProgressCategory::PackCharts || ++stop.asked < stop.at;
  };
  for (const auto& [name, at] : {std::pair{"while outlining the charts", 2}, std::pair{"while dropping them", 12}}) {
    SCOPED_TRACE(name);
    Stop stop;
    stop.at = at;
    atlas.setProgressCallback(stopAt, &stop);
    atlas.packCharts(pack);
    EXPECT_EQ(atlas.atlasCount, 0u);
    EXPECT_TRUE(atlas.meshes.empty());
    // Once stopped, the next pack runs whole.
    atlas.setProgressCallback(nullptr, nullptr);
    atlas.packCharts(pack);
    EXPECT_EQ(atlas.atlasCount, 1u);
    EXPECT_EQ(atlas.meshes.size(), 1u);
  }
}

TEST(AtlasKitDeathTest, PacksAChartOfNoAreaWithinBoundedMemory) {
  // A strip folded onto a line: its one chart has length but no width, so the density that
  // would give its area a share of the page is boundless.
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  // This gives 21 points, 0.1 apart along the x axis, and 19 triangles over consecutive points,
  // each with zero area.
  for (std::uint32_t i = 0; i <= 20; ++i) positions.insert(positions.end(), {0.1f * float(i), 0, 0});
  for (std::uint32_t i = 0; i + 2 <= 20; ++i) indices.insert(indices.end(), {i, i + 1, i + 2});
  // In this style the child process starts the test program afresh instead of continuing from a
  // fork, which is sounder when threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The heap limit of 512 MiB applies to the child process alone, so it cannot disturb other
  // tests. The exit code carries the verdict: 0 needs a pack that threw nothing and a finite texel
  // density. _exit ends the child without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        limitHeapGrowth(std::uint64_t(512) << 20);
        Atlas atlas;
        add(atlas, positions, indices);
        atlas.computeCharts(ChartOptions{});
        PackOptions pack;
        pack.padding = 4;
        pack.resolution = 1024;
        const std::string thrown = thrownText([&] { atlas.packCharts(pack); });
        std::fprintf(stderr, "%s, %g texels a unit\n", thrown.c_str(), atlas.texelsPerUnit);
        ::_exit(thrown == "(nothing thrown)" && std::isfinite(atlas.texelsPerUnit) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::atlas
