/*
 * Feeds a handful of 3D points with known positions through the projection into depth and normal
 * maps, then through the writer that saves them as PNG files. The expected pixels can be worked
 * out by hand: a point lands at fx * x / z + cx, and the map holds 1 / z there, with 0 for an
 * empty pixel. The in-memory cases check which point wins a pixel; the file cases work in a
 * temporary folder and check sizes, stored levels, the parameter file and masking.
 */
#include "scan/scan_maps.h"

#include "depth/mask_kit.h"
#include "files/image_io.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ScanPlacement::MapTarget;

// Packs the triples into the flat layout of E57File::Points, three floats to a point. With normals
// on, each point gets (0, 0, 1), which points away from a camera looking along +z, so the tests
// can see it being flipped. Colours stay empty.
E57File::Points pointsAt(const std::vector<std::array<float, 3>>& positions, bool normals = false) {
  E57File::Points points;
  for (const auto& p : positions) {
    points.positions.insert(points.positions.end(), p.begin(), p.end());
    if (normals) points.normals.insert(points.normals.end(), {0, 0, 1});
  }
  return points;
}

TEST(ScanDepthMap, NearestPointsGapsAndFacingNormals) {
  // Camera at the origin looking along +z; fx = fy = 10, cx = cy = 5 on a 10 x 10 map.
  const depth::Mat3 identity;
  // The third point lands at 10 * -0.78 / 2 + 5 = 1.1, so in pixel (1, 1) with 1 / 2 = 0.5. The
  // first two share pixel (5, 5), where 1 / 1 must win over 1 / 3.
  const E57File::Points points = pointsAt({{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 3.0f}, {-0.78f, -0.78f, 2.0f}}, true);
  const depth::DepthMap map = ScanPlacement::scanDepthMap(points, identity, {}, 10, 10, 10, 10, 5, 5);
  EXPECT_FLOAT_EQ(map.depth[5 * 10 + 5], 1.0f);  // the nearer of two points in one pixel
  EXPECT_FLOAT_EQ(map.depth[1 * 10 + 1], 0.5f);  // isolated: no neighbour to judge it by
  ASSERT_EQ(map.normals.size(), 300u);
  EXPECT_EQ(map.normals[3 * 55 + 2], -1.0f);  // (0, 0, 1) faced away: turned to the camera

  // A far pixel whose valid neighbours are mostly nearer is seen through a gap.
  std::vector<std::array<float, 3>> wall;
  // Each wall point projects to the middle of its own pixel: 10 * (i - 4.5) / 10 + 5 = i + 0.5.
  // Pixel (5, 5) is left out, and the point at depth 5 falls into it at 10 * 0.05 / 5 + 5 = 5.1.
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j)
      if (i != 5 || j != 5) wall.push_back({(i - 5 + 0.5f) / 10, (j - 5 + 0.5f) / 10, 1.0f});
  wall.push_back({0.05f, 0.05f, 5.0f});
  const depth::DepthMap gap = ScanPlacement::scanDepthMap(pointsAt(wall), identity, {}, 10, 10, 10, 10, 5, 5);
  EXPECT_EQ(gap.depth[5 * 10 + 5], 0.0f);
  EXPECT_FLOAT_EQ(gap.depth[4 * 10 + 4], 1.0f);
  EXPECT_TRUE(gap.normals.empty());
}

class ScanMapsTest : public testsupport::TempFolderTest {};

TEST_F(ScanMapsTest, MapsAndTheirParametersAsTrainingReadsThem) {
  const E57File::Points points = pointsAt({{0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 2.0f}}, true);
  MapTarget wide;
  wide.name = "f00001_v00";
  wide.width = 1024;
  wide.height = 768;
  wide.fx = wide.fy = 512;
  wide.cx = 512;
  wide.cy = 384;
  MapTarget away = wide;
  away.name = "s01/f00002_v01";
  away.translation = {0, 0, -10};  // everything behind it
  away.width = 300;
  away.height = 200;
  fs::create_directories(dir_ / "dataset/sparse/0");
  std::vector<std::string> reports;
  ScanPlacement::writeMaps(points, {wide, away}, path("dataset"), nullptr,
                           [&](const std::string& text, std::optional<double>) { reports.push_back(text); });
  // Both targets are reported, even the one that sees no points.
  EXPECT_EQ(reports.size(), 2u);

  const auto depthFile = gs::readImage(path("dataset/depths/f00001_v00.png"), false);
  ASSERT_TRUE(depthFile);
  EXPECT_EQ(depthFile->width, 512);
  EXPECT_EQ(depthFile->height, 384);
  // At z = 1 - 10 and 2 - 10 both points are behind this camera. It gets no depth file and no
  // entry in the parameters, yet its normal map is still written.
  EXPECT_FALSE(fs::exists(path("dataset/depths/s01/f00002_v01.png")));
  const auto normals = gs::readImage(path("dataset/normals/s01/f00002_v01.png"), false);
  ASSERT_TRUE(normals);
  EXPECT_EQ(normals->width, 300);  // never enlarged
  const std::string params = testsupport::readBytes(path("dataset/sparse/0/depth_params.json"));
  // The scale is 65536 / 65535, so the top level 65535, taken as a fraction of 65536, comes back
  // as exactly the nearest point's 1.0.
  EXPECT_EQ(params, "{\n  \"f00001_v00\": {\n    \"offset\": 0,\n    \"scale\": 1.0000152590218967\n  }\n}");

  MapTarget climbing = wide;
  // From dataset/depths this name would climb to outside.png in the test's own folder, which is
  // where the last check looks.
  climbing.name = "../../outside";
  EXPECT_EQ(thrownText([&] { ScanPlacement::writeMaps(points, {climbing}, path("dataset"), nullptr, {}); }),
            "Could not write the depth or normal map of ../../outside");
  EXPECT_FALSE(fs::exists(dir_ / "outside.png"));
}

TEST_F(ScanMapsTest, DepthLevelsNormalColoursAndMasks) {
  // The nearest point is 65535 and one twice as far 32768; the normal (0, 0, -1) is 128, 128, 0.
  const E57File::Points points = pointsAt({{0.0f, 0.0f, 1.0f}, {2.0f, 2.0f, 2.0f}}, true);
  MapTarget view;
  view.name = "v";
  view.width = view.height = 40;
  view.fx = view.fy = 10;
  view.cx = view.cy = 10;
  fs::create_directories(dir_ / "dataset/sparse/0");
  ScanPlacement::writeMaps(points, {view}, path("dataset"), nullptr, {});
  const auto normals = gs::readImage(path("dataset/normals/v.png"), false);
  ASSERT_TRUE(normals);
  // Pixel (10, 10), three bytes to a pixel: the point on the camera's axis lands on cx, cy.
  const std::uint8_t* centre = normals->pixels.data() + 3 * (10 * 40 + 10);
  EXPECT_EQ(centre[0], 128);
  EXPECT_EQ(centre[1], 128);
  EXPECT_EQ(centre[2], 0);
  const depth::DepthMap map = ScanPlacement::scanDepthMap(points, {}, {}, 40, 40, 10, 10, 10, 10);
  EXPECT_FLOAT_EQ(map.depth[10 * 40 + 10], 1.0f);
  EXPECT_FLOAT_EQ(map.depth[20 * 40 + 20], 0.5f);  // stored as round(32767.5) = 32768

  // A dark mask pixel empties the map there: no depth at all, so no depth file.
  std::vector<std::uint8_t> mask(40 * 40, 1);
  // A 1 in the array marks a masked pixel, so this mask covers the whole view.
  writeMask(mask, 40, 40, path("masks/v.png"));
  view.maskPath = path("masks/v.png");
  // Removed so that a depth file left by the first call can't be mistaken for one written under
  // the mask.
  fs::remove(path("dataset/depths/v.png"));
  ScanPlacement::writeMaps(points, {view}, path("dataset"), nullptr, {});
  EXPECT_FALSE(fs::exists(path("dataset/depths/v.png")));
}

}  // namespace
}  // namespace vesk
