/*
 * Checks how a region of interest is found from the cameras' viewing rays and how it is then used.
 * Rings of rays through a known centre give the expected centre and radius, and altered rings
 * probe when no region may be returned. The later tests cover the falloff of the weight, the
 * counting of points inside, and the path from view cameras and points to the region's target
 * share.
 */
#include "gs/train/focus_region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace vesk::gs {
namespace {

const std::array<double, 3> kCentre{1.0, 2.0, -3.0};
constexpr double kRingRadius = 4.0;

// Cameras on a ring around kCentre; inward ones look at it, others look the given way.
std::vector<FocusRay> ring(int count, double lookSign = -1.0) {
  std::vector<FocusRay> rays;
  for (int i = 0; i < count; ++i) {
    const double a = 2.0 * std::numbers::pi * i / count;
    // The height term lifts cameras out of the plane. For a ring of three, sin(3a) is 0 at each
    // camera, so all stand exactly kRingRadius away, which the radius test relies on; for other
    // counts the distance can be slightly larger.
    const std::array<double, 3> out{std::cos(a), 0.3 * std::sin(3 * a), std::sin(a)};
    FocusRay ray;
    for (int k = 0; k < 3; ++k) {
      ray.start[k] = kCentre[k] + kRingRadius * out[k];
      // Each direction is a multiple of out, so every line passes through kCentre whichever way
      // the camera faces. The length of 2.5 makes sure unit directions are not assumed.
      ray.direction[k] = lookSign * 2.5 * out[k];  // any length
    }
    rays.push_back(ray);
  }
  return rays;
}

TEST(FindFocusRegion, RingLookingInwardGivesItsCentreAndScaledRadius) {
  for (const float factor : {0.5f, 1.0f, 1.5f}) {
    SCOPED_TRACE(factor);
    const std::optional<FocusRegion> region = findFocusRegion(ring(3), factor);
    ASSERT_TRUE(region);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(region->centre[k], kCentre[k], 1e-5);
    // The factor scales the radius only: 0.5 gives 2 and 1.5 gives 6, around the same centre.
    EXPECT_NEAR(region->radius, kRingRadius * factor, 1e-5);
    EXPECT_FLOAT_EQ(region->lossBoost, 2.0f);
    EXPECT_FLOAT_EQ(region->growInside, 4.0f);
    EXPECT_FLOAT_EQ(region->growOutside, 0.75f);
    EXPECT_FLOAT_EQ(region->sampleBoost, 6.0f);
    EXPECT_DOUBLE_EQ(region->moveShare, 0.4);
    EXPECT_DOUBLE_EQ(region->targetShare, 0.25);
  }
}

TEST(FindFocusRegion, RaysThatGiveNoRegionOrAreLeftOut) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<FocusRay> forward;  // a forward-moving video: all parallel
  // Parallel lines have no single point nearest to them all, so no centre can be solved for.
  for (int i = 0; i < 10; ++i) forward.push_back({{0.1 * i, 0.0, 1.0 * i}, {0.0, 0.0, 1.0}});
  std::vector<FocusRay> two = ring(3);
  two.pop_back();
  std::vector<FocusRay> twoPlusZero = ring(3);
  // Three rays go in but only two are usable, the same as the case with two cameras.
  twoPlusZero[1].direction = {0.0, 0.0, 0.0};
  std::vector<FocusRay> withBroken = ring(5);
  // One ray has a bad start and sits in the middle, the other a bad direction at the end. The five
  // good rays must still give the exact centre.
  withBroken.insert(withBroken.begin() + 2, FocusRay{{nan, 0.0, 0.0}, {1.0, 0.0, 0.0}});
  withBroken.push_back({{0.0, 0.0, 0.0}, {nan, 1.0, 0.0}});
  // Of ten cameras, the first ones turned to look away from the centre.
  auto turnedAway = [](int away) {
    std::vector<FocusRay> rays = ring(10);
    for (int i = 0; i < away; ++i)
      for (double& d : rays[i].direction) d = -d;
    return rays;
  };

  struct Case {
    std::string name;
    std::vector<FocusRay> rays;
    bool found;
  };
  // The pair of seven and six of ten brackets the required share: 0.7 is enough and 0.6 is not.
  const Case cases[] = {
      {"three inward", ring(3), true},
      {"two only", two, false},
      {"a zero direction does not count", twoPlusZero, false},
      {"non-finite rays left out", withBroken, true},
      {"all looking the same way", forward, false},
      {"looking away", ring(8, +1.0), false},
      {"seven of ten toward", turnedAway(3), true},
      {"six of ten toward", turnedAway(4), false},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FocusRegion> region = findFocusRegion(c.rays, 1.0f);
    EXPECT_EQ(region.has_value(), c.found);
    if (region) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(region->centre[k], kCentre[k], 1e-5);
    }
  }
}

TEST(FocusRegion, WeightFallsSmoothlyAndCountInsideUsesTheRadius) {
  FocusRegion region;
  region.centre = {1.0f, 1.0f, 1.0f};
  region.radius = 2.0f;
  struct Case {
    float distance;
    float weight;
  };
  // The weight is 1 up to the radius of 2, falls to 0 at 1.5 times the radius and is one half
  // midway, at 2.5.
  for (const Case& c : {Case{0.0f, 1.0f}, Case{2.0f, 1.0f}, Case{2.5f, 0.5f}, Case{3.0f, 0.0f},
                        Case{10.0f, 0.0f}}) {
    SCOPED_TRACE(c.distance);
    EXPECT_NEAR(region.weight(1.0f, 1.0f, 1.0f + c.distance), c.weight, 1e-6f);
  }
  // The four points lie 0, 2, 2.1 and about 6.2 from the centre. The second is exactly on the
  // radius and counts as inside, so the result is 2.
  const float points[] = {1, 1, 1, 3, 1, 1, 1, 3.1f, 1, -5, 0, 0};
  EXPECT_EQ(region.countInside(points, 4), 2u);
  EXPECT_EQ(region.countInside(points, 0), 0u);
}

// View cameras on a ring in the x-z plane looking at the origin (y down).
std::vector<ViewCamera> viewRing(int count) {
  std::vector<ViewCamera> cameras;
  for (int i = 0; i < count; ++i) {
    const float a = 2.0f * std::numbers::pi_v<float> * i / count;
    const std::array<float, 3> c{3.0f * std::cos(a), 0.0f, 3.0f * std::sin(a)};
    const std::array<float, 3> f{-std::cos(a), 0.0f, -std::sin(a)};
    const std::array<float, 3> d{0.0f, 1.0f, 0.0f};
    // Right is down cross forward, and the three vectors become the rows of the rotation. The
    // first camera, at (3, 0, 0), looks along (-1, 0, 0) and has right (0, 0, 1).
    const std::array<float, 3> r{d[1] * f[2] - d[2] * f[1], d[2] * f[0] - d[0] * f[2],
                                 d[0] * f[1] - d[1] * f[0]};
    ViewCamera camera;
    camera.rotation = {r[0], r[1], r[2], d[0], d[1], d[2], f[0], f[1], f[2]};
    // The translation is minus the rotated centre. For the first camera this is (0, 0, 3), which
    // puts the origin 3 in front of it.
    for (int k = 0; k < 3; ++k)
      camera.translation[k] = -(camera.rotation[3 * k] * c[0] + camera.rotation[3 * k + 1] * c[1] +
                                camera.rotation[3 * k + 2] * c[2]);
    cameras.push_back(camera);
  }
  return cameras;
}

TEST(FocusRegionOfViews, TargetShareGrowsWithThePointsAlreadyInside) {
  const std::vector<ViewCamera> cameras = viewRing(6);
  // Radius 3: two points inside, two far outside, so the share is one half.
  const float points[] = {0, 0, 0, 1, 1, 0, 20, 0, 0, 0, 30, 0};
  struct Case {
    std::size_t count;
    double targetShare;
  };
  // With a share s of points inside, the expected values follow s + 0.4 * (1 - s), held at 0.9. No
  // points give 0.4, two of four give 0.7, and the first two alone, both inside, would give 1 and
  // are capped.
  for (const Case& c : {Case{0, 0.4}, Case{4, 0.5 * 0.4 + 0.5}, Case{2, 0.9}}) {
    SCOPED_TRACE(c.count);
    const std::optional<FocusRegion> region = focusRegionOfViews(cameras, points, c.count, 1.0f);
    ASSERT_TRUE(region);
    EXPECT_NEAR(region->radius, 3.0f, 1e-4f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(region->centre[k], 0.0f, 1e-4f);
    EXPECT_NEAR(region->targetShare, c.targetShare, 1e-12);
  }
  // Two cameras are too few, however many points are supplied.
  EXPECT_FALSE(focusRegionOfViews({cameras[0], cameras[1]}, points, 4, 1.0f));
}

}  // namespace
}  // namespace vesk::gs
