/*
 * Tests two repairs made in place on a triangle mesh: dropping small connected pieces and closing
 * small boundary loops. Dropping removes triangles but leaves the vertices, while filling adds
 * triangles, sometimes a vertex, and returns the number of loops closed.
 */
#include "mesh/mesh_cleanup.h"

#include <gtest/gtest.h>

#include <set>

namespace vesk::gs {
namespace {

using Triangles = std::vector<std::array<std::int32_t, 3>>;

TEST(DropSmallPieces, RemovesOnlyPiecesBelowTheFractionOfTheWhole) {
  SurfaceMesh mesh;
  mesh.positions = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0},       // large square
                    {5, 5, 3}, {5.1, 5, 3}, {5, 5.1, 3}};                  // tiny floater
  mesh.triangles = {{0, 1, 2}, {4, 5, 6}, {0, 2, 3}};
  // Triangles 0 and 2 share vertices 0 and 2, so they form one piece although the floater stands
  // between them in the list.
  dropSmallPieces(mesh, 0.05);
  EXPECT_EQ(mesh.triangles, (Triangles{{0, 1, 2}, {0, 2, 3}}));
  EXPECT_EQ(mesh.positions.size(), 7u);  // vertices stay

  SurfaceMesh point;
  point.positions.assign(3, {1, 1, 1});
  point.triangles = {{0, 1, 2}};
  dropSmallPieces(point, 0.05);  // zero threshold: nothing is below it
  EXPECT_EQ(point.triangles.size(), 1u);
}

TEST(FillSmallHoles, ClosesLoopsWithinTheSizeAndKeepsOrientation) {
  SurfaceMesh square;
  square.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  square.triangles = {{0, 1, 2}, {0, 2, 3}};
  SurfaceMesh small = square;
  // The only loop is the outline of the unit square. A limit of 0.9 leaves it open and 1.0 closes
  // it.
  EXPECT_EQ(fillSmallHoles(small, 0.9), 0);
  EXPECT_EQ(small.triangles, square.triangles);
  EXPECT_EQ(fillSmallHoles(square, 1.0), 1);
  ASSERT_EQ(square.positions.size(), 5u);
  EXPECT_EQ(square.positions[4], (std::array<double, 3>{0.5, 0.5, 0}));
  // The four boundary edges each get a triangle to the new centre vertex, which makes 2 + 4 = 6.
  ASSERT_EQ(square.triangles.size(), 6u);
  // Every patch triangle reverses a boundary edge: the patched square's edges all have twins.
  std::set<std::pair<int, int>> directed;
  for (const auto& t : square.triangles)
    for (int e = 0; e < 3; ++e) directed.insert({t[e], t[(e + 1) % 3]});
  for (const auto& [a, b] : directed) EXPECT_TRUE(directed.count({b, a})) << a << "->" << b;

  SurfaceMesh single;
  single.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  single.triangles = {{0, 1, 2}};
  EXPECT_EQ(fillSmallHoles(single, 5.0), 1);
  // A loop of three edges needs no centre vertex: one reversed triangle closes it.
  EXPECT_EQ(single.triangles, (Triangles{{0, 1, 2}, {2, 1, 0}}));
  EXPECT_EQ(fillSmallHoles(single, 5.0), 0);  // now closed

  SurfaceMesh none;
  EXPECT_EQ(fillSmallHoles(none, 1.0), 0);
  EXPECT_EQ(fillSmallHoles(single, 0.0), 0);
}

}  // namespace
}  // namespace vesk::gs
