/*
 * Checks how a fisheye picture becomes flat views: which views a lens gets, how each is turned,
 * which pixel a ray lands on, and which output pixels have no source. The steps build on each
 * other: a LensView pixel becomes a ray, its rotation turns the ray into the lens frame, and the
 * projection finds the pixel to sample. Axes are x right, y down and z along the optical axis. The
 * mask that blacks out the rim of the lens circle and the area below the horizon is tested on its
 * own at the end.
 */
#include "ingest/lens_view_geometry.h"

#include "files/image_io.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vesk {
namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

// With all four k at zero the distance from the centre is simply f × angle in radians, so expected
// pixels can be worked out by hand. The parameters are f, f, the centre and then the k values,
// eight in all.
gs::colmap::CameraModel fisheye(double f, int side, std::vector<double> k = {0, 0, 0, 0}) {
  gs::colmap::CameraModel camera;
  camera.modelId = 5;
  camera.width = side;
  camera.height = side;
  camera.params = {f, f, side / 2.0, side / 2.0};
  camera.params.insert(camera.params.end(), k.begin(), k.end());
  return camera;
}

gs::colmap::CameraModel pinhole(int width, int height) {
  gs::colmap::CameraModel camera;
  camera.modelId = 1;
  camera.width = width;
  camera.height = height;
  // The two focal lengths differ on purpose, so a mix-up of x and y shows.
  camera.params = {50, 52, width / 2.0, height / 2.0};
  return camera;
}

// A ray at that angle off the optical axis, towards +x.
depth::D3 rayOffAxis(double degrees) {
  return {std::sin(degrees * kDegree), 0.0, std::cos(degrees * kDegree)};
}

// Five views are 90 degrees wide, so the focal length is half the side; a single view is 120
// degrees wide, hence the division by √3. The side follows the lens: 2 × 400.3 = 800.6 ends as
// 800, 2 × 200 = 400 is raised to 512, and 2 × 960 = 1920 is held at 1600.
TEST(FisheyeViews, LayoutsBySideAndClamp) {
  struct Case {
    const char* name;
    double f;
    bool edges;
    std::size_t views;
    int side;
    double focal;
  };
  for (const Case& c : {Case{"wide lens, five views", 960, true, 5, 1600, 800},
                        Case{"short lens, lower clamp", 200, true, 5, 512, 256},
                        Case{"one view, upper clamp", 960, false, 1, 2400, 1200 / std::sqrt(3.0)},
                        Case{"odd side made even", 400.3, true, 5, 800, 400}}) {
    SCOPED_TRACE(c.name);
    const auto views = fisheyeViewsFor(fisheye(c.f, 2000), c.edges);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), c.views);
    for (const LensView& view : *views) {
      EXPECT_EQ(view.width, c.side);
      EXPECT_EQ(view.height, c.side);
      EXPECT_NEAR(view.fx, c.focal, 1e-6);
      EXPECT_NEAR(view.fy, c.focal, 1e-6);
      EXPECT_DOUBLE_EQ(view.cx, c.side * 0.5);
    }
  }
  const auto five = fisheyeViewsFor(fisheye(960, 2000), true);
  const std::vector<std::string> names = {"_c", "_l", "_r", "_u", "_d"};
  // Outer views turn by 62 degrees, less than the 90 a view covers, so the left one spans 17 to
  // 107 degrees and overlaps the centre by 28.
  const double yaws[] = {0, -62, 62, 0, 0};
  const double pitches[] = {0, 0, 0, 62, -62};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*five)[i].name, names[i]);
    EXPECT_EQ((*five)[i].yaw, yaws[i]);
    EXPECT_EQ((*five)[i].pitch, pitches[i]);
  }
}

// A pinhole picture is already flat, so it comes back as one unnamed view with its own size and
// focal lengths, even when edge views are asked for.
TEST(FisheyeViews, OtherCameras) {
  const gs::colmap::CameraModel plain = pinhole(64, 48);
  const auto one = fisheyeViewsFor(plain, true);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "");
  EXPECT_EQ((*one)[0].width, 64);
  EXPECT_EQ((*one)[0].height, 48);
  EXPECT_EQ((*one)[0].fx, 50);
  EXPECT_EQ((*one)[0].fy, 52);

  gs::colmap::CameraModel shortFisheye = fisheye(300, 600);
  // Drops the four k values; a fisheye with too few parameters yields no views.
  shortFisheye.params.resize(4);
  EXPECT_FALSE(fisheyeViewsFor(shortFisheye, true));
  gs::colmap::CameraModel thinPrism = pinhole(64, 48);
  thinPrism.modelId = 10;
  EXPECT_FALSE(fisheyeViewsFor(thinPrism, false));
}

TEST(LensViewRotation, UpLooksUpBecauseYPointsDown) {
  const depth::Mat3 up = lensViewRotation(0, 62);
  const depth::D3 axis = up.apply({0, 0, 1});
  EXPECT_NEAR(axis.x, 0, 1e-12);
  EXPECT_NEAR(axis.y, -std::sin(62 * kDegree), 1e-12);
  EXPECT_NEAR(axis.z, std::cos(62 * kDegree), 1e-12);
  const depth::D3 right = lensViewRotation(62, 0).apply({0, 0, 1});
  EXPECT_NEAR(right.x, std::sin(62 * kDegree), 1e-12);
  // Yaw applies after pitch: Ry(a) × Rx(b).
  const depth::D3 both = lensViewRotation(90, 90).apply({0, 0, 1});
  EXPECT_NEAR(both.x, 0, 1e-12);
  EXPECT_NEAR(both.y, -1, 1e-12);
}

TEST(ProjectRay, WhatACameraSees) {
  // The 1000 pixels span 190 degrees, so the circle edge at 95 degrees lies 500 pixels from the
  // centre, and 90 degrees lands 473.7 pixels out.
  const gs::colmap::CameraModel lens = fisheye(1000 / (190 * kDegree), 1000);
  struct Case {
    const char* name;
    depth::D3 ray;
    // A reference, so both cameras have to be declared before the table and outlive it.
    const gs::colmap::CameraModel& camera;
    std::optional<depth::D2> pixel;
  };
  const gs::colmap::CameraModel plain = pinhole(64, 48);
  const std::vector<Case> cases = {
      {"fisheye axis lands on the centre", {0, 0, 1}, lens, depth::D2{500, 500}},
      {"fisheye 101 degrees off", rayOffAxis(101), lens, std::nullopt},
      {"fisheye 90 degrees off", rayOffAxis(90), lens,
       depth::D2{500 + lens.params[0] * 90 * kDegree, 500}},
      {"pinhole axis", {0, 0, 2}, plain, depth::D2{32, 24}},
      {"pinhole behind", {0, 0, -1}, plain, std::nullopt},
      // u = 50 * 0.64 + 32 = 64: exactly the right border.
      {"pinhole right border", {0.64, 0, 1}, plain, std::nullopt},
      {"pinhole just inside", {0.6399, 0, 1}, plain, depth::D2{63.995, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pixel = projectRay(c.ray, c.camera);
    ASSERT_EQ(pixel.has_value(), c.pixel.has_value());
    if (pixel) {
      EXPECT_NEAR(pixel->x, c.pixel->x, 1e-6);
      EXPECT_NEAR(pixel->y, c.pixel->y, 1e-6);
    }
  }
  // A ray inside 100° but beyond 98 % of the lens circle is not seen either.
  const gs::colmap::CameraModel tight = fisheye(1000 / (100 * kDegree), 1000);
  EXPECT_TRUE(projectRay(rayOffAxis(48), tight));
  EXPECT_FALSE(projectRay(rayOffAxis(49.5), tight));
}

TEST(RemapThroughLens, InvalidWhereTheLensCannotSee) {
  const int side = 200;
  const gs::colmap::CameraModel lens = fisheye((side / 2.0) / (95 * kDegree), side);
  gs::RGB8Image source;
  source.width = side;
  source.height = side;
  source.pixels.assign(side * side * 3, 0);
  // Red holds the column number, which fits a byte because the side is only 200. A sampled colour
  // thus tells where it came from.
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) source.pixels[(y * side + x) * 3] = static_cast<std::uint8_t>(x);

  LensView centre;
  centre.width = centre.height = 64;
  centre.fx = centre.fy = 32;  // 90° wide: corners 54.7° off the axis
  centre.cx = centre.cy = 32;
  std::vector<std::uint8_t> invalid;
  const gs::RGB8Image view = remapThroughLens(source, lens, centre, invalid);
  ASSERT_EQ(view.width, 64);
  ASSERT_EQ(invalid.size(), 64u * 64u);
  EXPECT_EQ(std::count(invalid.begin(), invalid.end(), 1), 0);
  // The centre of the view samples the centre of the lens; red follows x.
  EXPECT_NEAR(view.pixels[(32 * 64 + 32) * 3], 100, 1);

  LensView left = centre;
  left.rotation = lensViewRotation(-62, 0);
  remapThroughLens(source, lens, left, invalid);
  std::size_t checked = 0;
  for (int j = 0; j < 64; ++j) {
    for (int i = 0; i < 64; ++i) {
      const depth::D3 ray = left.rotation.apply({(i + 0.5 - 32) / 32, (j + 0.5 - 32) / 32, 1});
      const double off = std::atan2(std::hypot(ray.x, ray.y), ray.z) / kDegree;
      // Only rays beyond 100 degrees are checked. Those between the 98 % circle, at about 93
      // degrees, and 100 are left out of the comparison.
      if (off > 100.0) {
        EXPECT_EQ(invalid[j * 64 + i], 1) << i << "," << j;
        ++checked;
      }
    }
  }
  // Guards against a loop that compared nothing; the left view reaches past 100 degrees at its
  // outer edge.
  EXPECT_GT(checked, 0u);

  gs::RGB8Image flat;
  flat.width = 64;
  flat.height = 48;
  flat.pixels.assign(64 * 48 * 3, 77);
  const gs::colmap::CameraModel plain = pinhole(64, 48);
  // The view of a pinhole camera is the camera itself, so remapping has to return the picture byte
  // for byte.
  const LensView same = (*fisheyeViewsFor(plain, true))[0];
  const gs::RGB8Image copy = remapThroughLens(flat, plain, same, invalid);
  EXPECT_EQ(copy.pixels, flat.pixels);
  EXPECT_EQ(std::count(invalid.begin(), invalid.end(), 1), 0);
}

TEST(FisheyeCircleMask, RimAndBelowTheHorizon) {
  const auto folder = testing::freshFolder("camera-mask");
  const int size = 100;
  // The old mask is removed first, so a failed write cannot pass by reading the previous one. The
  // masks folder is not created here; the writer has to do it.
  const auto maskAt = [&](double below, double margin) {
    const std::string path = (folder / "masks" / "camera_mask.png").string();
    std::filesystem::remove(path);
    EXPECT_TRUE(writeFisheyeCircleMask(path, size, 190, below, margin));
    return *gs::readImage(path, false);
  };
  const auto black = [&](const gs::RGB8Image& mask, int x, int y) {
    return mask.pixels[(y * size + x) * 3] == 0;
  };
  // Measured from pixel centres, hence the 0.5, to the middle of the 100 pixel picture.
  const auto radius = [&](int x, int y) { return std::hypot(x + 0.5 - 50, y + 0.5 - 50); };

  struct Case {
    const char* name;
    double margin;
    double kept;  // radius below which nothing is black
  };
  // The margin is a share of the 50 pixel radius: 0.1 keeps 45. A margin of 2.0 is cut to 0.95,
  // which keeps 2.5 rather than nothing.
  for (const Case& c : {Case{"tenth", 0.1, 45}, Case{"clamped", 2.0, 2.5}, Case{"none", 0, 50}}) {
    SCOPED_TRACE(c.name);
    const gs::RGB8Image mask = maskAt(0, c.margin);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) ASSERT_EQ(black(mask, x, y), radius(x, y) > c.kept) << x << "," << y;
  }

  // 10° below the horizon: rows under the centre turn black away from it, never above it.
  const gs::RGB8Image below = maskAt(10, 0);
  EXPECT_FALSE(black(below, 50, 30));
  EXPECT_FALSE(black(below, 50, 52));
  EXPECT_TRUE(black(below, 50, 80));
  EXPECT_FALSE(black(below, 10, 50));

  // A size of zero is refused before any file is created.
  EXPECT_FALSE(writeFisheyeCircleMask((folder / "none.png").string(), 0, 190, 10, 0.1));
  EXPECT_FALSE(std::filesystem::exists(folder / "none.png"));
}

}  // namespace
}  // namespace vesk
