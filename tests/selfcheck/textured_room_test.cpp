#include "selfcheck/textured_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vesk {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The share of 8x8 blocks whose red channel spans more than 40 levels: feature detectors need
// texture everywhere, not flat walls.
double texturedShare(const gs::RGB8Image& image) {
  int blocks = 0, textured = 0;
  for (int by = 0; by + 8 <= image.height; by += 8) {
    for (int bx = 0; bx + 8 <= image.width; bx += 8) {
      int lo = 255, hi = 0;
      for (int y = by; y < by + 8; ++y) {
        for (int x = bx; x < bx + 8; ++x) {
          const int red = image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
          lo = std::min(lo, red);
          hi = std::max(hi, red);
        }
      }
      ++blocks;
      if (hi - lo > 40) ++textured;
    }
  }
  return blocks ? static_cast<double>(textured) / blocks : 0.0;
}

TEST(TexturedRoom, RendersTexturedRepeatableImagesOfTheCamerasSize) {
  RoomCamera small = roomArc(2, 3.0, 1.0).front();
  small.width = 96;
  small.height = 64;
  small.focal = 90.0;
  const std::vector<RoomCamera> arc = roomArc(5, 3.0, 70.0 * kPi / 180.0);
  for (const RoomCamera& camera : {arc.front(), arc[2], arc.back(), small}) {
    SCOPED_TRACE(camera.centre.x);
    const gs::RGB8Image image = renderRoom(camera);
    ASSERT_EQ(image.width, camera.width);
    ASSERT_EQ(image.height, camera.height);
    ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(camera.width * camera.height * 3));
    EXPECT_GT(texturedShare(image), 0.8);
    EXPECT_EQ(renderRoom(camera).pixels, image.pixels);
  }
  EXPECT_NE(renderRoom(arc.front()).pixels, renderRoom(arc.back()).pixels);
}

// The arc looks at one point above the block's centre: every camera sees it in the middle of
// its image, and its pinhole camera puts it there too.
TEST(TexturedRoom, ArcCamerasLookAtTheBlockAndConvertToViewCameras) {
  const double span = 70.0 * kPi / 180.0;
  const std::vector<RoomCamera> arc = roomArc(4, 3.0, span);
  ASSERT_EQ(arc.size(), 4u);
  const std::array<double, 3> target{0.0, 0.1, 0.0};
  for (const RoomCamera& camera : arc) {
    SCOPED_TRACE(camera.centre.x);
    EXPECT_NEAR(std::hypot(camera.centre.x, camera.centre.z), 3.0, 1e-9);
    const gs::ViewCamera view = camera.viewCamera();
    EXPECT_EQ(view.width, camera.width);
    EXPECT_EQ(view.height, camera.height);
    const std::array<float, 3> centre = view.centre();
    EXPECT_NEAR(centre[0], camera.centre.x, 1e-5);
    EXPECT_NEAR(centre[1], camera.centre.y, 1e-5);
    EXPECT_NEAR(centre[2], camera.centre.z, 1e-5);
    double p[3];
    for (int r = 0; r < 3; ++r) {
      p[r] = view.translation[r];
      for (int c = 0; c < 3; ++c) p[r] += view.rotation[3 * r + c] * target[c];
    }
    ASSERT_GT(p[2], 0.0);
    EXPECT_NEAR(view.fx * p[0] / p[2] + view.cx, camera.width / 2.0, 1e-3);
    EXPECT_NEAR(view.fy * p[1] / p[2] + view.cy, camera.height / 2.0, 1e-3);
  }
  // Ends of the arc are span apart as seen from the block.
  const double turn = std::atan2(arc.back().centre.x, -arc.back().centre.z) -
                      std::atan2(arc.front().centre.x, -arc.front().centre.z);
  EXPECT_NEAR(turn, span, 1e-9);
}

}  // namespace
}  // namespace vesk
