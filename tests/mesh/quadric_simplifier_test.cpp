/*
 * Tests the quadric, which adds up squared distances to planes, and the simplifier that reduces a
 * mesh in place to a triangle target. The simplifier runs on flat grids, where inner vertices can
 * go without any error, so the outline, the facing and the covered area must survive.
 */
#include "mesh/quadric_simplifier.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::gs {
namespace {

// A flat n × n grid of squares over [0, 1]², two triangles a square, facing +z.
SurfaceMesh flatGrid(int n) {
  SurfaceMesh mesh;
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) mesh.positions.push_back({double(x) / n, double(y) / n, 0.0});
  // Vertices are stored row by row with n + 1 in a row: for n = 16, the vertex at (2, 1) has index
  // 1 × 17 + 2 = 19.
  const auto at = [n](int x, int y) { return y * (n + 1) + x; };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Both triangles run counter-clockwise seen from +z and share the diagonal; the flip check
      // further down relies on this winding.
      mesh.triangles.push_back({at(x, y), at(x + 1, y), at(x + 1, y + 1)});
      mesh.triangles.push_back({at(x, y), at(x + 1, y + 1), at(x, y + 1)});
    }
  return mesh;
}

TEST(Quadric, ErrorIsTheSquaredDistanceToItsPlanesAndTheMinimiserTheirMeet) {
  // The plane is given by its normal and an offset with normal · p + offset = 0, so x = 1 takes
  // the offset -1. The point (3, 5, 7) lies 2 away from it, which gives an error of 4.
  Quadric q = Quadric::plane({1, 0, 0}, -1, 1);  // x = 1
  EXPECT_DOUBLE_EQ(q.error({3, 5, 7}), 4.0);
  EXPECT_FALSE(q.minimiser());  // one plane: a whole plane of minima
  q += Quadric::plane({0, 1, 0}, -2, 1);
  q += Quadric::plane({0, 0, 1}, 3, 1);
  const auto x = q.minimiser();
  ASSERT_TRUE(x);
  // The planes x = 1, y = 2 and z = -3 meet in a single point, so the minimum is now unique.
  EXPECT_NEAR((*x)[0], 1, 1e-12);
  EXPECT_NEAR((*x)[1], 2, 1e-12);
  EXPECT_NEAR((*x)[2], -3, 1e-12);
}

TEST(SimplifySurface, LeavesMeshesAtOrBelowTheTargetUntouched) {
  const SurfaceMesh original = flatGrid(22);  // 968 triangles
  // A target equal to the count changes nothing and 0 means no target. The cast turns -5 into 2^64
  // - 5, far above 968.
  for (std::uint64_t target : {std::uint64_t(968), std::uint64_t(0), std::uint64_t(2000),
                               static_cast<std::uint64_t>(static_cast<std::int64_t>(-5))}) {
    SurfaceMesh mesh = original;
    simplifySurface(mesh, target, nullptr);
    EXPECT_EQ(mesh.positions, original.positions);
    EXPECT_EQ(mesh.triangles, original.triangles);
  }
}

TEST(SimplifySurface, FlatSquareKeepsItsCornersAndFacing) {
  const SurfaceMesh original = flatGrid(16);
  SurfaceMesh mesh = original;
  simplifySurface(mesh, 20, nullptr);
  EXPECT_LE(mesh.triangles.size(), 20u);
  // Two triangles are the fewest that can cover the square.
  EXPECT_GE(mesh.triangles.size(), 2u);
  EXPECT_EQ(mesh.positions.size(), original.positions.size());  // merged-away vertices stay
  for (const std::array<double, 3> corner : {std::array<double, 3>{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}) {
    bool found = false;
    // Looks for the corner through the triangles, because the position list also holds vertices
    // that are no longer used.
    for (const auto& t : mesh.triangles)
      for (std::int32_t v : t)
        if (std::abs(mesh.positions[v][0] - corner[0]) < 1e-9 && std::abs(mesh.positions[v][1] - corner[1]) < 1e-9)
          found = true;
    EXPECT_TRUE(found) << corner[0] << "," << corner[1];
  }
  double area = 0.0;
  for (const auto& t : mesh.triangles) {
    const auto& a = mesh.positions[t[0]];
    const auto& b = mesh.positions[t[1]];
    const auto& c = mesh.positions[t[2]];
    // This is twice the signed area seen from +z: positive for counter-clockwise triangles,
    // negative for a flipped one.
    const double z = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    EXPECT_GT(z, 0.0);  // no triangle flipped
    area += z / 2;
    for (const auto* p : {&a, &b, &c}) EXPECT_NEAR((*p)[2], 0.0, 1e-9);
  }
  EXPECT_NEAR(area, 1.0, 1e-9);  // the square is still covered exactly
}

TEST(SimplifySurface, StopsWithCancelledWhenAsked) {
  SurfaceMesh mesh = flatGrid(200);  // 80,000 triangles: more than one poll interval of pops
  // The callback is polled only at intervals, so a much smaller mesh could finish before it is
  // asked.
  EXPECT_THROW(simplifySurface(mesh, 10, [] { return true; }), Cancelled);
}

}  // namespace
}  // namespace vesk::gs
