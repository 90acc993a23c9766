/*
 * Checks how a surface becomes a collider: the plain conversion, then the full build with its
 * early exit on empty input, progress reports, triangle target and cancel callback. The full-build
 * tests share one splat sphere, created once for the suite on a Vulkan context and deleted after
 * the last of them.
 */
#include "mesh/mesh_builders.h"

#include "platform/error.h"
#include "tests/support/splat_sphere.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

TEST(ToColliderMesh, KeepsUsedVerticesInOrderOfFirstUse) {
  SurfaceMesh surface;
  surface.positions = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
  surface.triangles = {{2, 0, 1}, {1, 0, 3}};
  const ColliderMesh mesh = toColliderMesh(surface);
  // Vertices are renumbered as triangles first name them: 2, 0, 1 become 0, 1, 2, so {1, 0, 3}
  // turns into {2, 1, 3}. Vertex 4 is named by no triangle and disappears.
  EXPECT_EQ(mesh.positions, (std::vector<std::array<float, 3>>{{2, 0, 0}, {0, 0, 0}, {1, 0, 0}, {3, 0, 0}}));
  EXPECT_EQ(mesh.triangles, (std::vector<std::array<std::uint32_t, 3>>{{0, 1, 2}, {2, 1, 3}}));
  EXPECT_TRUE(toColliderMesh(SurfaceMesh{}).empty());
}

TEST(BuildColliderMesh, NothingToMeasureGivesAnEmptyColliderWithoutTheGpu) {
  ComputeMeshBuffers nothing;  // no context: any GPU use would crash
  int calls = 0;
  const Progress progress = [&](const std::string&, std::optional<double>) { ++calls; };
  EXPECT_TRUE(buildColliderMesh(nothing, colliderOptionsFor(MeshDetail::Low), progress, nullptr).empty());
  EXPECT_EQ(calls, 0);
}

class ColliderSphereTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sphere = new testsupport::SplatSphere(openVulkanContext(), 6000, 1.0f, 8, 160); }
  static void TearDownTestSuite() {
    delete sphere;
    sphere = nullptr;
  }
  static testsupport::SplatSphere* sphere;
};
testsupport::SplatSphere* ColliderSphereTest::sphere = nullptr;

TEST_F(ColliderSphereTest, SimplifiesTheFittedSurfaceToTheTarget) {
  std::vector<std::string> texts;
  const Progress progress = [&](const std::string& text, std::optional<double> fraction) {
    if (fraction) {
      // The fraction is optional; when present it must stay below 1.
      EXPECT_TRUE(*fraction >= 0.0 && *fraction < 1.0);
    }
    texts.push_back(text);
  };
  const ColliderMesh mesh = buildColliderMesh(sphere->source(), {128, 500, 640}, progress, [] { return false; });
  ASSERT_FALSE(mesh.empty());
  // The target is an upper limit, not an exact count; the lower bound catches a collapse that goes
  // much too far.
  EXPECT_LE(mesh.triangles.size(), 500u);
  EXPECT_GT(mesh.triangles.size(), 100u);
  for (const auto& t : mesh.triangles)
    for (std::uint32_t v : t) ASSERT_LT(v, mesh.positions.size());
  const std::vector<std::string> expected = {"Measuring the surface 1/8", "Fitting the surface", "Simplifying the surface"};
  // Eight views give texts 0 to 7, then fitting and simplifying add one each, ten in all.
  ASSERT_EQ(texts.size(), 10u);
  EXPECT_EQ(texts[0], expected[0]);
  EXPECT_EQ(texts[8], expected[1]);
  EXPECT_EQ(texts[9], expected[2]);

  // Empty progress and cancel: runs to the end all the same; no target keeps every triangle.
  const ColliderMesh whole = buildColliderMesh(sphere->source(), {128, 0, 640}, nullptr, nullptr);
  EXPECT_GT(whole.triangles.size(), mesh.triangles.size());
}

TEST_F(ColliderSphereTest, CancelStopsBeforeTheFirstView) {
  int views = 0;
  const Progress progress = [&](const std::string&, std::optional<double>) { ++views; };
  // The callback answers true from its first call, so the build has to ask before it reports a
  // view; asking afterwards would leave views at 1.
  EXPECT_THROW(buildColliderMesh(sphere->source(), {128, 500, 640}, progress, [] { return true; }), Cancelled);
  EXPECT_EQ(views, 0);
}

}  // namespace
}  // namespace vesk::gs
