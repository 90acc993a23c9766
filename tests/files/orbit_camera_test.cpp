/*
 * Exercises an orbit camera both through its own fields and through the pinhole view it produces.
 * Most tests start from a known pose, apply zoom, pan, orbit or a new up axis, and compare the
 * resulting eye, target and viewing direction within a float tolerance. Projecting a world point
 * to a pixel checks the view's rotation, translation and intrinsics together. The view looks along
 * its own +Z with +Y down the image, so the second row of its rotation is the picture's down axis.
 */
#include "files/orbit_camera.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk {
namespace {

using gs::dot;
using gs::sub;
using gs::Vec3;

// Target at the origin, up −Y, looking along +Z, so the eye lies behind the target: downZ(10) has
// its eye at (0, 0, −10).
OrbitCamera downZ(float distance) {
  OrbitCamera camera;
  camera.lookAt({0, 0, 0}, distance, {0, -1, 0}, {0, 0, 1});
  return camera;
}

// A world point's pixel under a view camera.
std::array<float, 2> project(const gs::ViewCamera& v, const Vec3& p) {
  // The rotation is stored row by row and takes world to camera space, with the translation added
  // afterwards. The division by c[2] needs a point in front of the camera, not one level with it.
  float c[3];
  for (int r = 0; r < 3; ++r)
    c[r] = v.rotation[3 * r] * p[0] + v.rotation[3 * r + 1] * p[1] + v.rotation[3 * r + 2] * p[2] +
           v.translation[r];
  return {v.fx * c[0] / c[2] + v.cx, v.fy * c[1] / c[2] + v.cy};
}

TEST(OrbitCamera, ViewProjectionPutsTheTargetMidImageWithUpOnTop) {
  OrbitCamera camera;  // the default: up is −Y
  const gs::ViewCamera view = camera.viewProjection(200, 100);
  EXPECT_EQ(view.width, 200);
  EXPECT_FLOAT_EQ(view.cx, 100);
  EXPECT_FLOAT_EQ(view.cy, 50);
  // 50 is half the image height and 0.45 half the default field of view, so the angle spans the
  // height, not the width: fx is about 103.5 pixels.
  EXPECT_NEAR(view.fx, 50 / std::tan(0.45f), 1e-3);
  const std::array<float, 2> target = project(view, camera.target);
  EXPECT_NEAR(target[0], 100, 1e-3);
  EXPECT_NEAR(target[1], 50, 1e-3);
  // A point further along up (−Y) lands higher in the picture.
  EXPECT_LT(project(view, {0, -0.5f, 0})[1], 50);
  const std::array<float, 3> centre = view.centre();
  EXPECT_NEAR(gs::length(sub({centre[0], centre[1], centre[2]}, camera.eye())), 0, 1e-5);
}

TEST(OrbitCamera, LookAtLooksAlongTheDirection) {
  const OrbitCamera camera = downZ(10);
  EXPECT_FLOAT_EQ(camera.reach, 10);
  EXPECT_NEAR(dot(camera.basis().forward, {0, 0, 1}), 1, 1e-6);
  EXPECT_NEAR(gs::length(sub(camera.eye(), {0, 0, -10})), 0, 1e-4);
  // Straight down the up axis is held back to asin(0.99).
  OrbitCamera overhead;
  overhead.lookAt({0, 0, 0}, 2, {0, -1, 0}, {0, 1, 0});
  EXPECT_NEAR(overhead.pitch, std::asin(0.99f), 1e-6);
  // A zero up falls back to −Y.
  overhead.lookAt({0, 0, 0}, 2, {0, 0, 0}, {0, 0, 1});
  EXPECT_EQ(overhead.up, (Vec3{0, -1, 0}));
}

TEST(OrbitCamera, ZoomGoesThroughTheTargetAndStopsAt5000) {
  OrbitCamera camera = downZ(10);
  const Vec3 e0 = camera.eye();
  // Sixty steps are enough to bring the distance down to its lower stop, 0.2 for a reach of 10.
  // Further steps carry the target forward, which is why the eye ends more than 10.5 from its
  // start although the target was only 10 away.
  for (int i = 0; i < 60; ++i) camera.zoom(1);
  EXPECT_NEAR(camera.distance, 0.2f, 1e-4);
  EXPECT_GT(gs::length(sub(camera.eye(), e0)), 10.5f);
  EXPECT_GT(dot(gs::normalised(sub(camera.target, e0)), {0, 0, 1}), 0.99f);
  for (int i = 0; i < 20; ++i) camera.zoom(-5);
  EXPECT_FLOAT_EQ(camera.distance, 5000);
  camera.zoom(0);
  EXPECT_FLOAT_EQ(camera.distance, 5000);
}

TEST(OrbitCamera, PanCloseInMovesAtATenthOfTheReach) {
  OrbitCamera camera = downZ(10);
  for (int i = 0; i < 30; ++i) camera.zoom(1);
  ASSERT_LT(camera.distance, 1.0f);
  const Vec3 before = camera.target;
  camera.pan(100, 0, 1000);
  // At this range a tenth of the reach, 1.0, stands in for the smaller distance. The drag covers
  // 100 of 1000 pixels, so the move is 2 · tan(fov/2) · 1.0 · 0.1.
  EXPECT_NEAR(gs::length(sub(camera.target, before)), 0.2f * std::tan(camera.fov / 2), 1e-5);
  // Far out, one pixel is one view pixel at the target's distance: the target follows the mouse.
  OrbitCamera far = downZ(10);
  const Vec3 start = far.target;
  far.pan(-10, 0, 100);
  EXPECT_NEAR(dot(sub(far.target, start), far.right()), 2 * std::tan(far.fov / 2) * 10 / 10, 1e-4);
}

TEST(OrbitCamera, OrbitClampsPitch) {
  OrbitCamera camera;
  // The drag is far larger than needed, so the pitch has to stop at 1.55, just short of a right
  // angle (about 1.571), where the view would line up with the up axis.
  camera.orbit(50, 1e5f);
  EXPECT_FLOAT_EQ(camera.pitch, 1.55f);
  EXPECT_NEAR(camera.yaw, -0.3f, 1e-6);
  camera.orbit(0, -1e6f);
  EXPECT_FLOAT_EQ(camera.pitch, -1.55f);
}

TEST(OrbitCamera, FromViewStandsWhereTheViewIs) {
  OrbitCamera source = downZ(4);
  source.orbit(40, -30);
  const gs::ViewCamera view = source.viewProjection(640, 480);
  OrbitCamera camera;
  // The view supplies the pose and field of view, the caller the distance. With 2 in place of the
  // source's 4 the eye still matches, so the target has to sit closer in front of it.
  camera.fromView(view, 2);
  EXPECT_NEAR(gs::length(sub(camera.eye(), source.eye())), 0, 1e-4);
  EXPECT_NEAR(dot(camera.basis().forward, source.basis().forward), 1, 1e-5);
  EXPECT_NEAR(camera.fov, source.fov, 1e-5);
  EXPECT_FLOAT_EQ(camera.reach, 4);  // unchanged by fromView
  EXPECT_FLOAT_EQ(camera.distance, 2);
}

TEST(OrbitCamera, QuarterTurnsKeepTheEyeAndTurnThePicture) {
  OrbitCamera k3 = downZ(3);
  k3.yaw = 0.3f;
  k3.pitch = 0.2f;
  const Vec3 q = k3.right();
  OrbitCamera k4 = k3;
  k4.setUp(q);
  EXPECT_LT(gs::length(sub(k4.eye(), k3.eye())), 3e-4f);
  EXPECT_LT(gs::length(sub(k4.target, k3.target)), 1e-6f);
  const gs::ViewCamera turned = k4.viewProjection(100, 100);
  // Row 1 is the picture's down axis, so its negative must point along the new up.
  EXPECT_GT(-dot({turned.rotation[3], turned.rotation[4], turned.rotation[5]}, q), 0.999f);
  OrbitCamera k5 = k3;
  // Four quarter turns make a full one, so picture and eye must return to the start, with a looser
  // bound for the error gathered over four steps.
  for (int i = 0; i < 4; ++i) k5.setUp(k5.right());
  const gs::ViewCamera a = k3.viewProjection(100, 100), b = k5.viewProjection(100, 100);
  EXPECT_GT(dot({a.rotation[3], a.rotation[4], a.rotation[5]},
                {b.rotation[3], b.rotation[4], b.rotation[5]}),
            0.999f);
  EXPECT_LT(gs::length(sub(k5.eye(), k3.eye())), 1e-3f);
}

TEST(OrbitCamera, SetUpAlongTheLineOfSightOrZeroIsSafe) {
  const OrbitCamera k6 = downZ(3);
  OrbitCamera k7 = k6;
  // Here the requested up is parallel to the view, where a plain cross product would vanish and
  // normalising it would give NaN. The eye may shift by up to 5% of the distance, 0.15 here.
  k7.setUp(gs::normalised(sub(k6.eye(), k6.target)));
  for (float v : k7.viewProjection(100, 100).rotation) EXPECT_TRUE(std::isfinite(v));
  EXPECT_LT(gs::length(sub(k7.eye(), k6.eye())), 0.05f * k6.distance);
  OrbitCamera same = k6;
  same.setUp({0, 0, 0});
  EXPECT_EQ(same.up, k6.up);
  EXPECT_EQ(same.reference, k6.reference);
  EXPECT_EQ(same.yaw, k6.yaw);
}

}  // namespace
}  // namespace vesk
