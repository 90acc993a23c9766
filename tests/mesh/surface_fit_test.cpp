/*
 * Follows the way from depth images to a fitted surface: choosing the solver depth and pixel
 * stride, turning depths into positions with normals, running the Poisson solver, and the whole
 * fit on a splat sphere. The last test alone opens a Vulkan context. The solver fills a result
 * struct with raw buffers, which have to be read before freePoissonSurface releases them.
 */
#include "mesh/surface_fit.h"

#include "mesh/poisson_surface.h"
#include "tests/support/splat_sphere.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::gs {
namespace {

TEST(SurfaceFitSizes, DepthFromTheGridAndStrideFromThePixelBudget) {
  // The depth is the whole part of log2 of the grid, held between 6 and 10: 384 gives 8, 2048
  // would give 11 but stops at 10, and 1 is raised to 6.
  const std::pair<int, int> depths[] = {{128, 7}, {256, 8}, {384, 8}, {512, 9}, {640, 9}, {2048, 10}, {1, 6}};
  for (const auto& [grid, depth] : depths) EXPECT_EQ(poissonDepthFor(grid), depth) << grid;
  EXPECT_EQ(sampleStride(6000000), 1);
  EXPECT_EQ(sampleStride(6000001), 2);
  // 40 views of 640 × 360 make 9,216,000 pixels, which is over the budget of 6,000,000.
  EXPECT_EQ(sampleStride(40ull * 640 * 360), 2);
  // Even without pixels the stride stays at 1, since a loop stepping by 0 would not end.
  EXPECT_EQ(sampleStride(0), 1);
}

// A 6 × 5 view of a wall at depth 20 seen head-on by an identity camera (20 and 21 make the 5 %
// step exact in float).
struct Wall {
  ViewCamera camera;
  std::vector<float> depth = std::vector<float>(30, 20.0f);
  Wall() {
    camera.width = 6;
    camera.height = 5;
    camera.fx = camera.fy = 10;
    camera.cx = 3;
    camera.cy = 2.5f;
  }
};

TEST(OrientedDepthSamples, SmoothInteriorPixelsFacingTheCamera) {
  Wall wall;
  std::vector<float> positions, normals;
  orientedDepthSamples(wall.depth.data(), wall.camera, 1, {-100, -100, -100}, {100, 100, 100}, positions, normals);
  // Of the 6 × 5 pixels the inner 4 × 3 remain, with three floats each.
  ASSERT_EQ(positions.size(), 3u * 4 * 3);  // border pixels lack a neighbour
  for (std::size_t i = 0; i < normals.size(); i += 3) {
    EXPECT_FLOAT_EQ(positions[i + 2], 20.0f);
    EXPECT_NEAR(normals[i + 2], -1.0f, 1e-6f);  // toward the camera
  }
  // Pixel centres lie half a pixel in, so x is (1.5 - 3) / 10 × 20 = -3.
  EXPECT_FLOAT_EQ(positions[0], (1 + 0.5f - 3) / 10 * 20);  // pixel (1, 1)

  wall.depth[2 * 6 + 3] = 21.0f;  // exactly 5 % deeper than its neighbours
  positions.clear();
  normals.clear();
  orientedDepthSamples(wall.depth.data(), wall.camera, 1, {-100, -100, -100}, {100, 100, 100}, positions, normals);
  // Its four neighbours fail; pixel (3, 2) itself is within 5 % of its own depth.
  EXPECT_EQ(positions.size(), 3u * (12 - 4));

  positions.clear();
  normals.clear();
  Wall fresh;
  // The box now starts at z = 25, behind the wall at 20.
  orientedDepthSamples(fresh.depth.data(), fresh.camera, 1, {-100, -100, 25.0f}, {100, 100, 100}, positions, normals);
  EXPECT_TRUE(positions.empty());  // all outside the box
}

TEST(PoissonSurface, RefusesTooFewSamplesAndFitsASphere) {
  PoissonSurface result;
  std::vector<float> points, normals;
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    // Spreads the points over the unit sphere: z falls in equal steps from just under 1 to just
    // above -1 while phi turns by a fixed angle.
    const float z = 1.0f - 2.0f * (i + 0.5f) / n, ring = std::sqrt(1 - z * z), phi = 2.39996323f * i;
    const float p[3] = {ring * std::cos(phi), ring * std::sin(phi), z};
    points.insert(points.end(), p, p + 3);
    // On a unit sphere around the origin a point is also its own outward normal.
    normals.insert(normals.end(), p, p + 3);
  }
  // A return of 1 means refusal, here for 15 samples and below for missing normals, and the result
  // stays empty.
  EXPECT_EQ(poissonSurface(points.data(), normals.data(), 15, 6, 4.0f, 1.5f, &result), 1);
  EXPECT_EQ(result.vertexCount, 0u);
  EXPECT_EQ(poissonSurface(points.data(), nullptr, n, 6, 4.0f, 1.5f, &result), 1);
  EXPECT_EQ(result.vertices, nullptr);

  // 0 means success; the assertion keeps the loops below from reading buffers that were not
  // filled.
  ASSERT_EQ(poissonSurface(points.data(), normals.data(), n, 6, 4.0f, 1.5f, &result), 0);
  ASSERT_GT(result.triangleCount, 100u);
  for (std::uint64_t v = 0; v < result.vertexCount; ++v) {
    const float* p = result.vertices + 3 * v;
    EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.0f, 0.08f);
  }
  for (std::uint64_t t = 0; t < 3 * result.triangleCount; ++t) EXPECT_LT(std::uint64_t(result.triangles[t]), result.vertexCount);
  freePoissonSurface(&result);
  EXPECT_EQ(result.vertices, nullptr);
  EXPECT_EQ(result.triangleCount, 0u);
  // The first call has cleared the struct, so freeing it again has to do nothing, and so does
  // passing null.
  freePoissonSurface(&result);
  freePoissonSurface(nullptr);
}

TEST(FitPoissonSurface, FollowsTheSplatSphere) {
  testsupport::SplatSphere sphere(openVulkanContext(), 6000, 1.0f, 8, 160);
  const auto surface = fitPoissonSurface(sphere.source(), 128, 640, nullptr, nullptr);
  ASSERT_TRUE(surface);
  ASSERT_GT(surface->triangles.size(), 200u);
  EXPECT_NEAR(surface->spacing, 2.0f * 1.04f * 1.1f / 128, 0.004f);  // box side × 1.1 / 2^7
  double sum = 0.0;
  std::size_t used = 0;
  for (const auto& t : surface->triangles)
    for (std::int32_t v : t) {
      const auto& p = surface->positions[v];
      // Sums over triangle corners, so a vertex counts once for each triangle that uses it.
      sum += std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      ++used;
    }
  EXPECT_NEAR(sum / used, 1.0, 0.08);
}

}  // namespace
}  // namespace vesk::gs
