/*
 * Pins down the generated inputs that depend on fixed formulas and seeds: the random splat scene,
 * its camera, the quaternion conversion and the sine test image. Scenes are compared bit by bit
 * for repeatability, and value by value against the ranges they are drawn from.
 */
#include "selfcheck/synthetic_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vesk {
namespace {

// Compares bytes, not float values, so 0.0 and -0.0 count as different and a NaN equals an
// identical NaN.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(SyntheticScene, SeedGivesTheSameSceneAndOtherSeedsDiffer) {
  const SyntheticScene a = makeSyntheticScene(50, 64, 48, 7);
  const SyntheticScene b = makeSyntheticScene(50, 64, 48, 7);
  const SyntheticScene c = makeSyntheticScene(50, 64, 48, 10);
  ASSERT_TRUE(a.model.consistent());
  EXPECT_EQ(a.model.count, 50);
  EXPECT_EQ(a.model.shDegree, 3);
  for (int g = 0; g < gs::kSplatGroupCount; ++g) {
    SCOPED_TRACE(gs::kSplatGroupNames[g]);
    EXPECT_TRUE(sameBits(a.model.groups[g], b.model.groups[g]));
    // Each parameter group has to change with the seed, so none of them may be filled with
    // constants.
    EXPECT_FALSE(sameBits(a.model.groups[g], c.model.groups[g]));
  }
  EXPECT_EQ(a.camera, b.camera);
}

TEST(SyntheticScene, CameraAndDepthsAreAsDrawn) {
  const SyntheticScene scene = makeSyntheticScene(500, 200, 150, 3);
  const gs::ViewCamera& cam = scene.camera;
  EXPECT_EQ(cam.width, 200);
  EXPECT_EQ(cam.height, 150);
  // 0.9 times the width of 200; taken from the height of 150, fy would be 135. The centre is off
  // the middle on purpose of the expected values: 100 + 3 and 75 - 2.
  EXPECT_FLOAT_EQ(cam.fx, 180.0f);
  EXPECT_FLOAT_EQ(cam.fy, 180.0f);  // both focal lengths from the width
  EXPECT_FLOAT_EQ(cam.cx, 103.0f);
  EXPECT_FLOAT_EQ(cam.cy, 73.0f);
  for (int i = 0; i < 500; ++i) {
    const float* m = &scene.model.means()[3 * i];
    // Depth in the camera's frame: the third row of the rotation times the mean, plus the z
    // translation.
    const float z = cam.rotation[6] * m[0] + cam.rotation[7] * m[1] + cam.rotation[8] * m[2] +
                    cam.translation[2];
    ASSERT_GE(z, 3.0f - 1e-4f) << i;
    ASSERT_LT(z, 6.0f + 1e-4f) << i;
    for (int a = 0; a < 3; ++a) {
      // Scales are stored as logarithms, so exp gives the length to hold against the range.
      const float length = std::exp(scene.model.scales()[3 * i + a]);
      ASSERT_GE(length, 0.05f - 1e-6f);
      ASSERT_LT(length, 0.29f + 1e-6f);
    }
  }
}

TEST(RotationFromQuaternion, NormalisesAndKeepsZeroAsIdentity) {
  // A quarter turn about z, given at twice unit length: x goes to y.
  const std::array<double, 9> r = rotationFromQuaternion(2 * std::sqrt(0.5), 0, 0, 2 * std::sqrt(0.5));
  const std::array<double, 9> expected{0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(r[i], expected[i], 1e-12) << i;
  // A zero quaternion has no length to divide by, so it must give exactly the identity instead of
  // NaN.
  const std::array<double, 9> identity = rotationFromQuaternion(0, 0, 0, 0);
  const std::array<double, 9> one{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(identity, one);
}

TEST(TestImage, FollowsTheSineFormula) {
  const gs::RGB8Image image = makeTestImage(64, 48);
  ASSERT_EQ(image.pixels.size(), 64u * 48u * 3u);
  struct Case { int x, y, c; };
  for (const Case& k : {Case{0, 0, 0}, Case{5, 0, 1}, Case{63, 47, 2}, Case{10, 20, 0}}) {
    // For x 5, y 0, channel 1 the angle is 0.13 * 5 * 2 = 1.3, so the value is 223.36 and the
    // stored byte 223: the fraction is cut off, not rounded.
    const double value = std::sin(0.07 * k.y * (3 - k.c) + 0.13 * k.x * (k.c + 1)) * 100.0 + 127.0;
    EXPECT_EQ(image.pixels[(k.y * 64 + k.x) * 3 + k.c], static_cast<int>(value)) << k.x << "," << k.y;
  }
  EXPECT_EQ(image.pixels[0], 127);
  // A sine times 100 around 127 stays within 27 to 227, so no byte can wrap.
  for (std::uint8_t v : image.pixels) {
    ASSERT_GE(v, 27);
    ASSERT_LE(v, 227);
  }
}

}  // namespace
}  // namespace vesk
