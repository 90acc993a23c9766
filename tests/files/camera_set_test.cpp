#include "files/camera_set.h"
#include "files/ground_plane.h"
#include "selfcheck/viewport_checks.h"

#include <gtest/gtest.h>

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
