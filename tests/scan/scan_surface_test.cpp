/*
 * Builds surfaces from small synthetic point clouds and checks how they are thinned, given
 * normals, searched and used to shift a camera solve onto the scan. Surface::build makes the
 * surface from raw points; nearest, normalsAt and fitToSurface then query it. The last test starts
 * one step earlier, with scanPoints loading a cloud from the LAS or E57 file that a record names.
 * Build, the fit and nearest report failure through an empty result, while scanPoints throws.
 */
#include "scan/scan_surface.h"

#include "selfcheck/e57_writer.h"
#include "selfcheck/scanner_capture_fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk {
namespace {

using ScanPlacement::Surface;
using ScanPlacement::Vec3;

// A flat square of the plane z = height, a point every `step` metres.
E57File::Points plane(double size, double step, double height = 0.0) {
  // The far edges are left out: plane(1, 0.1) has 10 by 10 points with coordinates from 0 to 0.9.
  // The inner loop runs over y, so point 1 is the neighbour of point 0 in y. Rounding keeps a
  // quotient such as 9.999 from losing a row.
  E57File::Points points;
  const int n = static_cast<int>(std::lround(size / step));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      points.positions.insert(points.positions.end(),
                              {static_cast<float>(i * step), static_cast<float>(j * step), static_cast<float>(height)});
  return points;
}

TEST(ScanSurface, ThinsAndGivesNormals) {
  E57File::Points few = plane(1, 0.1);
  // Three floats make a point, so this leaves 99 points, too few for a surface; the full 100 below
  // are enough.
  few.positions.resize(99 * 3);
  EXPECT_FALSE(Surface::build(few, 1000000));
  const auto cube = Surface::build(plane(1, 0.1), 1000000);  // 100 points over a metre
  ASSERT_TRUE(cube);
  EXPECT_GE(cube->spacing, 0.001);
  EXPECT_LE(cube->points.size(), 100u);
  EXPECT_EQ(cube->gridCell, 0.03);

  // The spacing grows until the target holds.
  const auto thinned = Surface::build(plane(4, 0.01), 10000);
  // The plane has 400 by 400 = 160,000 points, sixteen times the target. The lower bound of 5000
  // catches a spacing that grows much further than the target needs.
  ASSERT_TRUE(thinned);
  EXPECT_LE(thinned->points.size(), 10000u);
  EXPECT_GT(thinned->points.size(), 5000u);
  std::size_t flat = 0;
  // The sign of an estimated normal is left open, so up and down both count as flat.
  for (const Vec3& n : thinned->normals) flat += std::fabs(std::fabs(n[2]) - 1.0) < 1e-6;
  EXPECT_GT(flat, thinned->points.size() * 9 / 10);  // the edges may lack neighbours

  // A neighbourhood that fills a volume is not flat: no normals.
  E57File::Points block;
  // The index unrolls into an 8 by 8 by 8 lattice with 2 mm between points: i = 511 gives 7, 7, 7,
  // the corner at 14 mm. A zero vector stands for "no normal".
  for (int i = 0; i < 512; ++i)
    block.positions.insert(block.positions.end(), {(i % 8) * 0.002f, (i / 8 % 8) * 0.002f, (i / 64) * 0.002f});
  const auto solid = Surface::build(block, 1000000);
  ASSERT_TRUE(solid);
  for (const Vec3& n : solid->normals) EXPECT_EQ(n, (Vec3{0, 0, 0}));

  // Stored normals pointing opposite ways in one cell are oriented before they are summed.
  E57File::Points stored = plane(1, 0.1);
  for (std::size_t i = 0; i < stored.positions.size() / 3; ++i) {
    const float sign = i % 2 ? -1.0f : 1.0f;
    // Even points face up and odd ones down, except point 5, which has no normal.
    stored.normals.insert(stored.normals.end(), {0, 0, i == 5 ? 0.0f : sign});
  }
  stored.positions[3 * 1] = stored.positions[0];  // points 0 and 1 in one cell, opposite normals
  stored.positions[3 * 1 + 1] = stored.positions[1];
  const auto oriented = Surface::build(stored, 1000000);
  ASSERT_TRUE(oriented);
  EXPECT_EQ(oriented->points.size(), 99u);
  // Added as they stand, +1 and -1 would cancel to zero. One is turned round first, and the sum is
  // brought back to unit length.
  EXPECT_EQ(oriented->normals[0], (Vec3{0, 0, 1}));
  // Points 0 and 1 became one, so each later point moved down by one and point 5 is found at index
  // 4.
  EXPECT_EQ(oriented->normals[4], (Vec3{0, 0, 0}));  // point 5's zero normal
}

TEST(ScanSurface, NearestWithinTwoCellsAndNormalsAtPositions) {
  const auto surface = Surface::build(plane(0.5, 0.01), 1000000);
  ASSERT_TRUE(surface);
  const double g = surface->gridCell;
  const Vec3 corner{0, 0, 0};
  // The corner is itself a point of the plane and the query lies straight below it, so the offset
  // is the distance in grid cells. At 2.1 cells nothing is found.
  for (const auto& [offset, found] : std::vector<std::pair<double, bool>>{{0.9, true}, {1.5, true}, {2.1, false}}) {
    SCOPED_TRACE(offset);
    const auto at = surface->nearest({corner[0], corner[1], -offset * g});
    EXPECT_EQ(at.has_value(), found);
  }
  std::vector<float> positions;
  // Nine positions lie 1 cm above the plane and the last one 5 m above it. The result is flat as
  // well, three floats each, so 27 + 2 is the z of position 9.
  for (int i = 0; i < 10; ++i) positions.insert(positions.end(), {0.04f * i, 0.2f, i == 9 ? 5.0f : 0.01f});
  const std::vector<float> normals = surface->normalsAt(positions);
  ASSERT_EQ(normals.size(), positions.size());
  EXPECT_NEAR(std::fabs(normals[2]), 1.0, 1e-6);
  EXPECT_EQ(normals[27 + 2], 0.0f);  // far from the surface
}

TEST(ScanSurface, FitMovesASolveOntoTheSurfaceWithoutScaling) {
  const auto surface = Surface::build(plane(3, 0.01), 1000000);
  ASSERT_TRUE(surface);
  std::vector<Vec3> solve;
  for (int i = 0; i < 200; ++i) solve.push_back({0.5 + (i % 20) * 0.1, 0.5 + (i / 20) * 0.1, 0.0});

  depth::Similarity lifted;
  lifted.scale = 2.0;
  // Halving undoes the scale of 2 in both similarities below: a point at 0.5 becomes 0.25 and
  // lands at 0.5 again, well inside the 3 m plane.
  for (Vec3& p : solve) p = {p[0] / 2, p[1] / 2, 0.0};
  lifted.translation = {0, 0, 0.04};  // 4 cm above the floor
  const auto fit = ScanPlacement::fitToSurface(solve, *surface, lifted);
  ASSERT_TRUE(fit);
  // Compared exactly, because the fit may move the solve but must hand the scale through
  // unchanged.
  EXPECT_EQ(fit->similarity.scale, 2.0);
  EXPECT_NEAR(fit->medianBefore, 0.04, 1e-3);
  EXPECT_LT(fit->medianAfter, 0.001);
  EXPECT_NEAR(fit->similarity.translation.z, 0.0, 1e-3);
  EXPECT_EQ(fit->matched, 200u);

  depth::Similarity resting;
  resting.scale = 2.0;
  const auto still = ScanPlacement::fitToSurface(solve, *surface, resting);
  ASSERT_TRUE(still);
  // A solve that already rests on the surface must not be made worse by the fit.
  EXPECT_EQ(still->medianAfter, still->medianBefore);

  EXPECT_FALSE(ScanPlacement::fitToSurface(std::vector<Vec3>(solve.begin(), solve.begin() + 49), *surface, resting));
  std::vector<Vec3> mostlyAway(solve.begin(), solve.begin() + 49);
  for (int i = 0; i < 11; ++i) mostlyAway.push_back({0.5, 0.5, 10.0});
  // Sixty points are passed, but the last eleven land 20 m above the floor. Only the 49 near it
  // can match, and that is too few here just as when they come alone.
  EXPECT_FALSE(ScanPlacement::fitToSurface(mostlyAway, *surface, resting));
}

class ScanPointsTest : public testsupport::TempFolderTest {};

TEST_F(ScanPointsTest, LasScansGetNormalsAndMissingCloudsAreNamed) {
  std::vector<TestLasPoint> floor;
  for (int x = 0; x < 20; ++x)
    for (int y = 0; y < 20; ++y) floor.push_back({10 + x * 0.01, 20 + y * 0.01, 0, 9, 9, 9});
  testsupport::writeBytes(path("floor.LAS"), makeTestLas(floor, 2, 3));
  ScanRecord record;
  record.source = path("floor.LAS");
  std::vector<double> progress;
  const E57File::Points points = ScanPlacement::scanPoints(record, [&](double f) { progress.push_back(f); });
  ASSERT_EQ(points.normals.size(), points.positions.size());
  // This is the z of point 42, pushed at x = 2 and y = 2 and so with neighbours on all sides. The
  // upper case ending of the file name is accepted too.
  EXPECT_NEAR(std::fabs(points.normals[2 * 3 * 21 + 2]), 1.0, 1e-6);
  EXPECT_EQ(progress.back(), 1.0);

  testsupport::writeBytes(path("empty.las"), makeTestLas({}, 2, 3));
  record.source = path("empty.las");
  EXPECT_EQ(thrownText([&] { ScanPlacement::scanPoints(record); }), "empty.las has no point cloud.");

  E57Writer writer;
  // The section has to be appended first, since its offset goes into the XML that finish receives.
  // Both data3D entries point at this one section, which holds the single point 1, 2, 3.
  const std::uint64_t section = writer.appendPoints({doubleBytes({1}), doubleBytes({2}), doubleBytes({3})});
  const std::string cloud = "<vectorChild><points type=\"CompressedVector\" fileOffset=\"" + std::to_string(section) +
                            "\" recordCount=\"1\"><prototype><cartesianX type=\"Float\"/><cartesianY type=\"Float\"/>"
                            "<cartesianZ type=\"Float\"/></prototype></points></vectorChild>";
  writeFileBytes(path("two.e57"), writer.finish("<e57Root><data3D>" + cloud + cloud + "</data3D></e57Root>"));
  record.source = path("two.e57");
  record.cloud = 1;
  EXPECT_EQ(ScanPlacement::scanPoints(record).positions, (std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(ScanPlacement::scanPoints(record).normals.empty());  // an E57 keeps only its own normals
  // The cloud index counts from 0, so 1 took the second entry and 2 is past the end. The error
  // gives the file name without its folder.
  record.cloud = 2;
  EXPECT_EQ(thrownText([&] { ScanPlacement::scanPoints(record); }), "two.e57 has no point cloud.");
}

}  // namespace
}  // namespace vesk
