/*
 * Checks that a resized camera scales its focal lengths and principal point by each axis's own
 * size ratio while the pose stays put, then that the centre comes out as minus R transposed times
 * t.
 */
#include "files/view_camera.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

TEST(ViewCamera, RescaledScalesIntrinsicsPerAxisAndKeepsPose) {
  ViewCamera camera;
  camera.width = 1920;
  camera.height = 1080;
  camera.fx = 1000.0f;
  camera.fy = 900.0f;
  camera.cx = 960.0f;
  camera.cy = 540.0f;
  camera.rotation = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  camera.translation = {1, 2, 3};

  // Both ratios are 0.5 here, so fx 1000 becomes 500 and cy 540 becomes 270.
  const ViewCamera half = camera.rescaled(960, 540);
  EXPECT_EQ(half.width, 960);
  EXPECT_EQ(half.height, 540);
  EXPECT_FLOAT_EQ(half.fx, 500.0f);
  EXPECT_FLOAT_EQ(half.cx, 480.0f);
  EXPECT_FLOAT_EQ(half.fy, 450.0f);
  EXPECT_FLOAT_EQ(half.cy, 270.0f);
  EXPECT_EQ(half.rotation, camera.rotation);
  EXPECT_EQ(half.translation, camera.translation);

  // Each axis on its own: width doubles, height stays.
  const ViewCamera wide = camera.rescaled(3840, 1080);
  EXPECT_FLOAT_EQ(wide.fx, 2000.0f);
  EXPECT_FLOAT_EQ(wide.fy, 900.0f);
}

TEST(ViewCamera, DefaultIsIdentityPoseAndCentreIsMinusRtT) {
  const ViewCamera none;
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.fx, 0.0f);
  EXPECT_EQ(none.rotation, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

  // Camera turned 90 degrees about z: R maps world x to camera -y.
  ViewCamera camera;
  // The array holds R row by row, so its first column is elements 0, 3 and 6; taken column by
  // column, c[0] would come out as -2.
  camera.rotation = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  camera.translation = {1, 2, 3};
  const std::array<float, 3> c = camera.centre();
  EXPECT_FLOAT_EQ(c[0], 2.0f);   // -(R^T t)_x = -(0·1 + -1·2 + 0·3)
  EXPECT_FLOAT_EQ(c[1], -1.0f);  // -(1·1)
  EXPECT_FLOAT_EQ(c[2], -3.0f);
}

}  // namespace
}  // namespace vesk::gs
