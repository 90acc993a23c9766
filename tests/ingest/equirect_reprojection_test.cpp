/*
 * Checks how square pinhole views are cut out of an equirectangular panorama: the mapping from
 * view pixel to panorama position, blending across the left and right edge, the poles, empty
 * input, and the split of rows over threads. The small panoramas are painted so that the expected
 * colour can be worked out by hand.
 */
#include "ingest/equirect_reprojection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vesk {
namespace {

gs::RGB8Image blank(int width, int height) {
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width * height * 3), 0);
  return image;
}

// Writes the red byte only; green and blue keep their values.
void setColumn(gs::RGB8Image& image, int column, std::uint8_t red) {
  for (int row = 0; row < image.height; ++row)
    image.pixels[(static_cast<std::size_t>(row) * image.width + column) * 3] = red;
}

TEST(EquirectReprojection, ViewsLookWhereTheirYawAndPitchSay) {
  const depth::Mat3 identity = yawPitchRotation(0, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(identity.rows[i].x, i == 0, 1e-15);
    EXPECT_NEAR(identity.rows[i].y, i == 1, 1e-15);
    EXPECT_NEAR(identity.rows[i].z, i == 2, 1e-15);
  }
  // u and v are fractions of the panorama's width and height. Yaw 90 moves 90 / 360 = 0.25 to the
  // right of the middle, giving 0.75, and pitch -45 moves 45 / 180 = 0.25 down. A negative u skips
  // the x check, because at a pole the columns meet and x is arbitrary.
  struct Case { double yaw, pitch, u, v; };
  for (const Case& c : {Case{0, 0, 0.5, 0.5}, Case{90, 0, 0.75, 0.5}, Case{-90, 0, 0.25, 0.5},
                        Case{0, 90, -1, 0.0}, Case{0, -45, 0.5, 0.75}}) {
    SCOPED_TRACE(c.yaw);
    const depth::D2 at = equirectPixel(yawPitchRotation(c.yaw, c.pitch), 100, 90, 50, 50, 400, 200);
    if (c.u >= 0) {
      EXPECT_NEAR(at.x, 400 * c.u, 1e-9);
    }
    EXPECT_NEAR(at.y, 200 * c.v, 1e-9);
  }
  // Focal length is half the side over the tangent of half the angle: 700 / tan 45° = 700.
  const KnownIntrinsics camera = pinholeForFov(1400, 90);
  EXPECT_NEAR(camera.fx, 700, 1e-9);
  EXPECT_NEAR(camera.fy, 700, 1e-9);
  EXPECT_EQ(camera.cx, 700);
  EXPECT_EQ(camera.cameraModel, "PINHOLE");
}

TEST(EquirectReprojection, SeamBlendsBothEdgesAndThePolesStayInside) {
  gs::RGB8Image panorama = blank(8, 4);
  setColumn(panorama, 0, 200);
  setColumn(panorama, 7, 100);
  // Looking straight back: the view's one pixel falls half-way between the last and first column.
  const gs::RGB8Image back = reprojectEquirect(panorama, yawPitchRotation(180, 0), 1, 90);
  // The pixel lies on the seam, so red is (200 + 100) / 2 = 150; without wrapping, only one edge
  // would count.
  EXPECT_EQ(back.pixels[0], 150);

  gs::RGB8Image floor = blank(8, 4);
  // The bottom row is painted across its whole width because any column may be hit when looking
  // straight down. An exact 77 shows that nothing from beyond the last row is mixed in.
  for (int column = 0; column < 8; ++column) floor.pixels[(3 * 8 + column) * 3 + 1] = 77;
  const gs::RGB8Image down = reprojectEquirect(floor, yawPitchRotation(0, -90), 1, 90);
  EXPECT_EQ(down.pixels[1], 77);

  const gs::RGB8Image empty = reprojectEquirect(gs::RGB8Image{}, yawPitchRotation(0, 0), 4, 90);
  EXPECT_EQ(empty.width, 4);
  // No panorama still yields a full black view of 4 · 4 · 3 = 48 bytes.
  EXPECT_EQ(empty.pixels.size(), 48u);
  EXPECT_TRUE(std::all_of(empty.pixels.begin(), empty.pixels.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(reprojectEquirect(panorama, yawPitchRotation(0, 0), 0, 90).pixels.empty());
}

TEST(EquirectReprojection, EveryBandOfRowsIsRendered) {
  // hardware_concurrency may return 0 when the count is unknown, so 1 is the lower bound.
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(reprojectionThreads(1400), std::min(43u, hardware));
  EXPECT_EQ(reprojectionThreads(40), 1u);
  gs::RGB8Image panorama = blank(64, 32);
  // Blending equal values gives 90 again wherever a ray lands, so a different byte points to a row
  // that was not rendered.
  std::fill(panorama.pixels.begin(), panorama.pixels.end(), 90);
  const gs::RGB8Image view = reprojectEquirect(panorama, yawPitchRotation(30, 10), 130, 90);
  ASSERT_EQ(view.width, 130);
  EXPECT_TRUE(std::all_of(view.pixels.begin(), view.pixels.end(), [](std::uint8_t b) { return b == 90; }));
}

}  // namespace
}  // namespace vesk
