#include "scan/scan_recolour.h"

#include "depth/mask_kit.h"
#include "files/image_io.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk {
namespace {

using ScanPlacement::ColouredPoint;
using ScanPlacement::MapTarget;

namespace fs = std::filesystem;

class Recoloured : public testsupport::TempFolderTest {
 protected:
  // A 16 × 16 view at the origin looking along +z, its image one colour.
  MapTarget view(const std::string& name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    gs::RGB8Image image;
    image.width = image.height = 16;
    image.pixels.resize(16 * 16 * 3);
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
      image.pixels[i] = r, image.pixels[i + 1] = g, image.pixels[i + 2] = b;
    }
    EXPECT_TRUE(gs::writeJpeg(path(name + ".jpg"), image, 95));
    MapTarget target;
    target.name = name;
    target.width = target.height = 16;
    target.fx = target.fy = 10;
    target.cx = target.cy = 8;
    target.maskPath = path(name + ".png");
    return target;
  }
  static ColouredPoint at(double z) {
    ColouredPoint p;
    p.z = z;
    p.r = p.g = p.b = 160;
    return p;
  }
};

TEST_F(Recoloured, OnlyTheNearestVisiblePointOfACellTakesThePixel) {
  const std::vector<MapTarget> targets = {view("red", 220, 20, 20)};
  // Nearest, 2.00 behind it on the same line, too near the camera, behind the camera.
  std::vector<ColouredPoint> points = {at(1.0), at(2.0), at(0.04), at(-1.0)};
  EXPECT_EQ(ScanPlacement::recoloured(points, targets, dir_.string()), 1u);
  EXPECT_NEAR(points[0].r, 220, 3);
  EXPECT_NEAR(points[0].g, 20, 3);
  for (std::size_t i = 1; i < points.size(); ++i) EXPECT_EQ(points[i].r, 160) << i;
  // 1.035 is within 3 % and 0.01 of the nearest: both are seen.
  std::vector<ColouredPoint> close = {at(1.0), at(1.035)};
  EXPECT_EQ(ScanPlacement::recoloured(close, targets, dir_.string()), 2u);
  EXPECT_TRUE(ScanPlacement::recoloured(close, {}, dir_.string()) == 0u);
}

TEST_F(Recoloured, AMaskedViewLeavesThePointToTheOthers) {
  std::vector<MapTarget> targets = {view("red", 220, 20, 20), view("blue", 20, 20, 220)};
  writeMask(std::vector<std::uint8_t>(16 * 16, 1), 16, 16, targets[0].maskPath);
  ColouredPoint aside = at(1.0);
  aside.x = 50.0;  // outside both views
  std::vector<ColouredPoint> points = {at(1.0), aside};
  EXPECT_EQ(ScanPlacement::recoloured(points, targets, dir_.string()), 1u);
  EXPECT_NEAR(points[0].b, 220, 3);
  EXPECT_NEAR(points[0].r, 20, 3);
  EXPECT_EQ(points[1].r, 160);
  // Unmasked, the two views share the point: the plain mean of both.
  fs::remove(targets[0].maskPath);
  EXPECT_EQ(ScanPlacement::recoloured(points, targets, dir_.string()), 1u);
  EXPECT_NEAR(points[0].r, 120, 3);
  EXPECT_NEAR(points[0].b, 120, 3);
}

}  // namespace
}  // namespace vesk
