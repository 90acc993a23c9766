/*
 * Covers two steps that prepare meshing: shrinking cameras to a longest side, and deriving the box
 * to mesh from the splat centres. The box function returns false when there are no cameras or too
 * few usable centres, so its result has to be checked before the box is used.
 */
#include "mesh/meshing_views.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

TEST(CapViewSize, ShrinksLongSidesAndKeepsSmallCameras) {
  ViewCamera hd;
  hd.width = 1920;
  hd.height = 1080;
  hd.fx = hd.fy = 1500;
  hd.cx = 960;
  hd.cy = 540;
  ViewCamera small = hd;
  small.width = 600;
  small.height = 400;
  ViewCamera line = hd;
  line.width = 10000;
  line.height = 1;
  const auto capped = capViewSize({hd, small, line}, 640);
  ASSERT_EQ(capped.size(), 3u);
  // 640 / 1920 is one third, so 1080 becomes 360, the focal length 1500 becomes 500 and the centre
  // (960, 540) becomes (320, 180). The intrinsics have to shrink with the size, or the camera
  // would see a different field of view.
  EXPECT_EQ(capped[0].width, 640);
  EXPECT_EQ(capped[0].height, 360);
  EXPECT_FLOAT_EQ(capped[0].fx, 500);
  EXPECT_FLOAT_EQ(capped[0].cx, 320);
  EXPECT_FLOAT_EQ(capped[0].fy, 500);
  EXPECT_FLOAT_EQ(capped[0].cy, 180);
  EXPECT_EQ(capped[1], small);
  EXPECT_EQ(capped[2].width, 640);
  // 1 × 640 / 10000 is 0.064 and would round to 0, so the short side is held at one pixel.
  EXPECT_EQ(capped[2].height, 1);
}

// Sets only centres and opacities. In the tests below a stored opacity of 2 counts as visible and
// 0 does not.
SplatParams centres(const std::vector<std::array<float, 3>>& points, float opacity = 2.0f) {
  SplatParams s;
  s.resize(static_cast<std::int64_t>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < 3; ++k) s.means()[3 * i + k] = points[i][k];
    s.opacity()[i] = opacity;
  }
  return s;
}

TEST(MeshingBounds, PercentileBoxOfVisibleCentresNearTheCameras) {
  const std::vector<ViewCamera> cameras(1);  // at the origin
  std::array<float, 3> minimum{}, size{};

  std::vector<std::array<float, 3>> line;
  for (int i = 0; i < 199; ++i) line.push_back({1.0f + i * 0.01f, 0, 0});
  ASSERT_TRUE(meshingBounds(centres(line), cameras, minimum, size));
  // 199 centres: the lowest and the highest are left out, then 2 % of the span pads each side.
  const float lo = 1.01f, hi = 2.97f, pad = 0.02f * (hi - lo);
  EXPECT_NEAR(minimum[0], lo - pad, 1e-5f);
  EXPECT_NEAR(size[0], hi - lo + 2 * pad, 1e-5f);
  // The centres have no extent in y, yet the box gets the padding taken from the x span, so a flat
  // cloud still has a box with volume.
  EXPECT_NEAR(size[1], 2 * pad, 1e-5f);

  EXPECT_FALSE(meshingBounds(centres(line, 0.0f), cameras, minimum, size));  // none visible
  EXPECT_FALSE(meshingBounds(centres(line), {}, minimum, size));

  std::vector<std::array<float, 3>> eight(8, {1, 1, 1});
  // Eight centres are just enough, even when they coincide.
  EXPECT_TRUE(meshingBounds(centres(eight), cameras, minimum, size));
  eight.back() = {100, 0, 0};  // beyond three times the median distance: seven are left
  EXPECT_FALSE(meshingBounds(centres(eight), cameras, minimum, size));
}

}  // namespace
}  // namespace vesk::gs
