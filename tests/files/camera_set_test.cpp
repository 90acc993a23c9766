#include "files/camera_set.h"
#include "files/colmap_model.h"
#include "files/ground_plane.h"
#include "files/orbit_camera.h"
#include "selfcheck/viewport_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

namespace vesk {
namespace {

TEST(CameraSet, ShotKeysOfImageNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"s01/f00012_lens1_u.jpg", "s01/f00012"},
      {"s01_f00012_v03.jpg", "s01_f00012"},
      {"f00012_lens0.jpg", "f00012"},
      {"f00012.jpg", std::nullopt},  // no view suffix after the frame
      {"IMG_0001.jpg", std::nullopt},
      {"a.b/f1_x", "a.b/f1"},        // the dot of a folder is not an extension
      {"f_lens0.jpg", std::nullopt},  // "f" without digits
      {"s1_f2_v.png", "s1_f2"},
      {"s1_f2.png", std::nullopt},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(splitImageName(name), key) << name;
}

TEST(CameraSet, FrustaOfEveryNinthShotOfFourHundred) {
  const CameraSet set = rigShotCameras();
  float depth = 0;
  const std::vector<std::uint64_t> chosen = selectFrusta(set, depth);
  ASSERT_EQ(chosen.size(), 45u * 5);
  std::map<std::string, int> perShot;
  for (std::uint64_t i : chosen) ++perShot[*splitImageName(set.cameras[i].name)];
  EXPECT_EQ(perShot.size(), 45u);
  for (const auto& [key, count] : perShot) EXPECT_EQ(count, 5) << key;
  EXPECT_EQ(chosen[5], 45u);  // shot 9 follows shot 0
  EXPECT_NEAR(depth, 0.45f, 0.005f);
}

TEST(CameraSet, FrustaOfFewOrUnnamedCameras) {
  float depth = -1;
  EXPECT_TRUE(selectFrusta(CameraSet{}, depth).empty());
  EXPECT_FLOAT_EQ(depth, 0.03f);
  CameraSet one;
  one.size = 0;  // raised to 0.001
  one.cameras.push_back({"IMG_1.jpg", {1, 2, 3}, {}, 1, 1});
  EXPECT_EQ(selectFrusta(one, depth), std::vector<std::uint64_t>{0});
  EXPECT_FLOAT_EQ(depth, 0.03f * 0.001f);
  // Two photos at one spot form one shot; the third stands apart.
  CameraSet spots;
  spots.size = 5;
  spots.cameras = {{"a.jpg", {0, 0, 0}, {}, 1, 1}, {"b.jpg", {0, 0, 0}, {}, 1, 1},
                   {"c.jpg", {4, 0, 0}, {}, 1, 1}};
  EXPECT_EQ(selectFrusta(spots, depth), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_GT(depth, 0);
}

// A model of cameras at those centres, each looking along its own direction (y stays down
// where it can), all with one 640 × 480 pinhole camera of focal length 320.
gs::colmap::Reconstruction modelOf(const std::vector<std::array<double, 3>>& centres,
                                   const std::vector<std::array<double, 3>>& forwards) {
  gs::colmap::Reconstruction model;
  model.cameras[1] = {1, 1, 640, 480, {320, 320, 320, 240}};
  for (std::size_t i = 0; i < centres.size(); ++i) {
    const auto& f = forwards[i];
    const std::array<double, 3> d = std::abs(f[1]) > 0.9 ? std::array<double, 3>{0, 0, 1}
                                                         : std::array<double, 3>{0, 1, 0};
    // r = d × f, then d again perpendicular to both.
    std::array<double, 3> r{d[1] * f[2] - d[2] * f[1], d[2] * f[0] - d[0] * f[2], d[0] * f[1] - d[1] * f[0]};
    const double lr = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    for (double& v : r) v /= lr;
    const std::array<double, 3> dn{f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2], f[0] * r[1] - f[1] * r[0]};
    const double R[3][3] = {{r[0], r[1], r[2]}, {dn[0], dn[1], dn[2]}, {f[0], f[1], f[2]}};
    gs::colmap::Image image;
    image.id = static_cast<std::uint32_t>(i + 1);
    image.cameraId = 1;
    image.name = "img" + std::to_string(i) + ".jpg";
    // Quaternion by the largest of w, x, y, z.
    const double tr = R[0][0] + R[1][1] + R[2][2];
    const double w2 = (1 + tr) / 4, x2 = (1 + R[0][0] - R[1][1] - R[2][2]) / 4,
                 y2 = (1 - R[0][0] + R[1][1] - R[2][2]) / 4, z2 = (1 - R[0][0] - R[1][1] + R[2][2]) / 4;
    if (w2 >= x2 && w2 >= y2 && w2 >= z2) {
      image.qw = std::sqrt(w2);
      image.qx = (R[2][1] - R[1][2]) / (4 * image.qw);
      image.qy = (R[0][2] - R[2][0]) / (4 * image.qw);
      image.qz = (R[1][0] - R[0][1]) / (4 * image.qw);
    } else if (x2 >= y2 && x2 >= z2) {
      image.qx = std::sqrt(x2);
      image.qw = (R[2][1] - R[1][2]) / (4 * image.qx);
      image.qy = (R[0][1] + R[1][0]) / (4 * image.qx);
      image.qz = (R[0][2] + R[2][0]) / (4 * image.qx);
    } else if (y2 >= z2) {
      image.qy = std::sqrt(y2);
      image.qw = (R[0][2] - R[2][0]) / (4 * image.qy);
      image.qx = (R[0][1] + R[1][0]) / (4 * image.qy);
      image.qz = (R[1][2] + R[2][1]) / (4 * image.qy);
    } else {
      image.qz = std::sqrt(z2);
      image.qw = (R[1][0] - R[0][1]) / (4 * image.qz);
      image.qx = (R[0][2] + R[2][0]) / (4 * image.qz);
      image.qy = (R[1][2] + R[2][1]) / (4 * image.qz);
    }
    const auto& c = centres[i];
    image.tx = -(R[0][0] * c[0] + R[0][1] * c[1] + R[0][2] * c[2]);
    image.ty = -(R[1][0] * c[0] + R[1][1] * c[1] + R[1][2] * c[2]);
    image.tz = -(R[2][0] * c[0] + R[2][1] * c[1] + R[2][2] * c[2]);
    model.images.push_back(image);
  }
  return model;
}

TEST(SolvedCameraSet, CentreWhereTheCamerasLookAndTheirReach) {
  std::vector<std::array<double, 3>> centres, forwards;
  for (int i = 0; i < 12; ++i) {
    const double a = i * 2 * 3.14159265358979 / 12;
    centres.push_back({4 * std::cos(a), 0, 4 * std::sin(a)});
    forwards.push_back({-std::cos(a), 0, -std::sin(a)});
  }
  const CameraSet ring = solvedCameraSet(modelOf(centres, forwards));
  ASSERT_EQ(ring.cameras.size(), 12u);
  EXPECT_LT(gs::length(ring.centre), 1e-3f);
  EXPECT_NEAR(ring.size, 4, 1e-3);
  EXPECT_NEAR(ring.cameras[0].fov, 2 * std::atan(1.0), 1e-5);  // 640 wide at focal 320
  EXPECT_NEAR(ring.cameras[0].aspect, 640.0 / 480, 1e-6);
  EXPECT_NEAR(ring.cameras[3].centre[2], 4, 1e-4);

  // A parallel rig: the lines never meet, so the centre is the median camera moved ahead.
  centres = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  forwards.assign(3, {0, 0, 1});
  const CameraSet rig = solvedCameraSet(modelOf(centres, forwards));
  EXPECT_NEAR(rig.centre[0], 1, 1e-5);
  EXPECT_NEAR(rig.centre[2], 1, 1e-5);  // max(1, spread of 1)

  // Images whose camera is missing give no cameras.
  gs::colmap::Reconstruction orphans = modelOf(centres, forwards);
  orphans.cameras.clear();
  EXPECT_TRUE(solvedCameraSet(orphans).cameras.empty());
}

TEST(SolvedCameraSet, PointsAreThinnedToAbout40000) {
  gs::colmap::Reconstruction model;
  for (const auto& [count, kept] : {std::pair<std::size_t, std::size_t>{39999, 39999}, {40000, 20000}, {5, 5}}) {
    model.points.positions.assign(3 * count, 0.5f);
    EXPECT_EQ(thinnedPoints(model).size(), kept) << count;
  }
}

// Points of a plane through the origin with that normal, spread over a 10 × 10 square.
std::vector<gs::Vec3> plane(int count, std::uint64_t seed) {
  std::vector<gs::Vec3> points;
  for (int i = 0; i < count; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const float a = static_cast<float>(seed >> 40) / 16777216.0f;
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const float b = static_cast<float>(seed >> 40) / 16777216.0f;
    points.push_back({10 * a - 5, 0, 10 * b - 5});
  }
  return points;
}

TEST(GroundUp, FacesTheCamerasAndNeedsFiftyPoints) {
  EXPECT_FALSE(gs::groundUp(plane(49, 3), {}));
  const std::vector<gs::Vec3> floor = plane(2000, 3);
  const std::optional<gs::Vec3> below = gs::groundUp(floor, {{{0, -2, 0}, {1, 0, 0}}});
  ASSERT_TRUE(below);
  EXPECT_GT(-(*below)[1], 0.999f);  // toward the camera at y = −2
  const std::optional<gs::Vec3> above = gs::groundUp(floor, {{{0, 3, 0}, {0, 0, 1}}});
  ASSERT_TRUE(above);
  EXPECT_GT((*above)[1], 0.999f);
  // All points at one spot: no spread, no ground.
  EXPECT_FALSE(gs::groundUp(std::vector<gs::Vec3>(100, gs::Vec3{1, 1, 1}), {}));
}

}  // namespace
}  // namespace vesk
