#include "files/scene_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace vesk {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MedianOf, UpperMiddleAndNaNLeftOut) {
  struct Case {
    std::vector<float> values;
    float median;
  };
  for (const Case& c : {Case{{3, 1, 2}, 2}, Case{{4, 1, 3, 2}, 3}, Case{{7}, 7},
                        Case{{kNaN, 5, kNaN, 1, 3}, 3}, Case{{2, kNaN, 1}, 2},
                        Case{{kInf, -kInf, 0}, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(medianOf(c.values), c.median);
  }
  EXPECT_TRUE(std::isnan(medianOf({kNaN, kNaN})));
}

using Rotation = std::array<float, 9>;
using Vec3 = std::array<float, 3>;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A camera with the given down axis and viewing direction (right = down × forward).
Rotation cameraFacing(const Vec3& down, const Vec3& forward) {
  const Vec3 right = cross(down, forward);
  return {right[0], right[1], right[2], down[0],    down[1],
          down[2],  forward[0], forward[1], forward[2]};
}

// The world turned by `angle` about the x axis.
Vec3 tilt(const Vec3& v, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return {v[0], c * v[1] - s * v[2], s * v[1] + c * v[2]};
}

struct Rig {
  std::vector<Rotation> orientations;
  std::vector<Vec3> centres;
};

// Cameras on a level arc looking at its centre, horizons level, the whole rig tilted.
Rig arc(int count, float arcAngle, float tiltAngle) {
  Rig rig;
  for (int i = 0; i < count; ++i) {
    const float a = arcAngle * static_cast<float>(i) / static_cast<float>(count);
    const Vec3 centre{3.0f * std::cos(a), 0.0f, 3.0f * std::sin(a)};
    const Vec3 forward{-std::cos(a), 0.0f, -std::sin(a)};
    rig.orientations.push_back(
        cameraFacing(tilt({0, 1, 0}, tiltAngle), tilt(forward, tiltAngle)));
    rig.centres.push_back(tilt(centre, tiltAngle));
  }
  return rig;
}

TEST(SceneUp, FindsTheRigsUpOrFallsBack) {
  const float pi = std::numbers::pi_v<float>;
  // Sideways axes along x, y and z: no horizontal plane, so minus the summed down axes.
  const Rig everyWay{{cameraFacing({0, 1, 0}, {0, 0, 1}), cameraFacing({1, 0, 0}, {0, 0, -1}),
                      cameraFacing({0, 1, 0}, {-1, 0, 0})},
                     {}};
  const float r5 = std::sqrt(5.0f);
  // Pairs of cameras upside down to each other: the down axes cancel.
  Rig cancelling = everyWay;
  for (const Rotation& r : everyWay.orientations) {
    Rotation flipped = r;
    for (int k = 0; k < 6; ++k) flipped[k] = -flipped[k];  // turned 180 degrees about forward
    cancelling.orientations.push_back(flipped);
  }
  // Looking down at the subject over half a ring: the down axes lean inward, the sideways
  // axes and the moves stay level.
  Rig pitched;
  for (int i = 0; i < 7; ++i) {
    const float a = pi * static_cast<float>(i) / 7.0f, p = 0.4f;
    const Vec3 in{-std::cos(a), 0.0f, -std::sin(a)};
    pitched.orientations.push_back(
        cameraFacing({-std::sin(p) * in[0], std::cos(p), -std::sin(p) * in[2]},
                     {std::cos(p) * in[0], std::sin(p), std::cos(p) * in[2]}));
    pitched.centres.push_back({-3.0f * in[0], -1.0f, -3.0f * in[2]});
  }
  Rig withBroken = arc(12, 2 * pi, 0.0f);
  withBroken.orientations.insert(withBroken.orientations.begin() + 3, Rotation{kNaN, 0, 0, 0, kNaN});
  withBroken.centres.insert(withBroken.centres.begin() + 3, Vec3{kNaN, kInf, 0});

  struct Case {
    std::string name;
    Rig rig;
    Vec3 up;
  };
  const Case cases[] = {
      {"level ring", arc(12, 2 * pi, 0.0f), {0, -1, 0}},
      {"level ring without centres", {arc(12, 2 * pi, 0.0f).orientations, {}}, {0, -1, 0}},
      {"tilted half ring", arc(9, pi, 0.5f), tilt({0, -1, 0}, 0.5f)},
      {"tilted full ring", arc(16, 2 * pi, -1.0f), tilt({0, -1, 0}, -1.0f)},
      {"one camera", {{cameraFacing(tilt({0, 1, 0}, 0.3f), tilt({0, 0, 1}, 0.3f))}, {}},
       tilt({0, -1, 0}, 0.3f)},
      {"one degenerate camera", {{Rotation{}}, {}}, {0, -1, 0}},
      {"no camera", {}, {0, -1, 0}},
      {"sideways axes everywhere", everyWay, {-1 / r5, -2 / r5, 0}},
      {"pitched half ring", pitched, {0, -1, 0}},
      {"down axes cancelling", cancelling, {0, -1, 0}},
      {"broken camera left out", withBroken, {0, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vec3 up = gs::sceneUp(c.rig.orientations, c.rig.centres);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(up[k], c.up[k], 1e-4f) << "component " << k;
  }
}

}  // namespace
}  // namespace vesk
