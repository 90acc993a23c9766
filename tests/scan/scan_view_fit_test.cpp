#include "scan/scan_view_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace vesk {
namespace {

using ScanPlacement::ViewPose;
constexpr double kDegree = 3.141592653589793 / 180.0;

depth::D3 scaled(const depth::D3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
double distance(const depth::D3& a, const depth::D3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Scan poses of a walk, and the same views in a solve's frame: scan = s * R * solve + t.
struct Walk {
  depth::Similarity truth;
  std::vector<ViewPose> solve, scan;
};

Walk makeWalk(std::size_t count, double centreNoise, double angleNoise) {
  Walk walk;
  walk.truth.scale = 2.5;
  walk.truth.rotation = depth::rotationFromAxisAngle({0.3, -0.5, 0.8}, 1.1);
  walk.truth.translation = {4.0, -2.0, 1.5};
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  const depth::Mat3 inverse = walk.truth.rotation.transposed();
  for (std::size_t i = 0; i < count; ++i) {
    ViewPose scan;
    scan.rotation = depth::rotationFromAxisAngle({0.1, 0.2, 1.0}, 0.4 * static_cast<double>(i));
    scan.centre = {1.5 * static_cast<double>(i), std::sin(static_cast<double>(i)) * 2.0, 1.6};
    walk.scan.push_back(scan);
    // The solve's pose of the same camera, then a little noise.
    ViewPose solve;
    const depth::D3 shifted = {scan.centre.x - walk.truth.translation.x, scan.centre.y - walk.truth.translation.y,
                               scan.centre.z - walk.truth.translation.z};
    solve.centre = scaled(inverse.apply(shifted), 1.0 / walk.truth.scale);
    solve.centre = {solve.centre.x + centreNoise * noise(random), solve.centre.y + centreNoise * noise(random),
                    solve.centre.z + centreNoise * noise(random)};
    const depth::Mat3 jitter =
        depth::rotationFromAxisAngle({noise(random), noise(random), noise(random)}, angleNoise);
    solve.rotation = jitter.compose(scan.rotation.compose(walk.truth.rotation));
    walk.solve.push_back(solve);
  }
  return walk;
}

TEST(FitViews, RecoversAKnownSimilarityThroughNoiseAndOutliers) {
  // 4 mm of solve noise is 1 cm in the scan; 0.2° of rotation noise.
  Walk walk = makeWalk(12, 0.004, 0.2 * kDegree);
  // One view solved 20° off and one 2 m off: neither may pull the fit.
  walk.solve[3].rotation = depth::rotationFromAxisAngle({1, 0, 0}, 20 * kDegree).compose(walk.solve[3].rotation);
  walk.solve[7].centre.x += 2.0 / walk.truth.scale;
  const auto fit = ScanPlacement::fitViews(walk.solve, walk.scan);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->scale, walk.truth.scale, 0.01);
  const depth::D3 probe = {1.0, 2.0, -1.0};
  EXPECT_LT(distance(ScanPlacement::applySimilarity(*fit, probe), ScanPlacement::applySimilarity(walk.truth, probe)),
            0.03);
  const auto [d, a] = ScanPlacement::viewResiduals(walk.solve, walk.scan, *fit);
  EXPECT_LT(d, 0.02);
  EXPECT_LT(a, 0.5);
  EXPECT_GT(d, 0.0);
}

TEST(FitViews, NeedsThreeSpreadPairsOfOneLength) {
  const Walk walk = makeWalk(4, 0.0, 0.0);
  const std::vector<ViewPose> two(walk.solve.begin(), walk.solve.begin() + 2);
  const std::vector<ViewPose> three(walk.solve.begin(), walk.solve.begin() + 3);
  EXPECT_FALSE(ScanPlacement::fitViews(two, {walk.scan.begin(), walk.scan.begin() + 2}));
  EXPECT_FALSE(ScanPlacement::fitViews(three, walk.scan));
  EXPECT_TRUE(ScanPlacement::fitViews(three, {walk.scan.begin(), walk.scan.begin() + 3}));
  std::vector<ViewPose> together = walk.solve;
  for (ViewPose& pose : together) pose.centre = {1, 1, 1};
  EXPECT_FALSE(ScanPlacement::fitViews(together, walk.scan));
}

TEST(ViewResiduals, AreMediansOfDistanceAndAngle) {
  Walk walk = makeWalk(5, 0.0, 0.0);
  // Scan centres moved by 0, 0.1, 0.2, 0.6, 0.9 m and one view turned 6°: medians 0.2 m and 0°.
  const double moves[] = {0.0, 0.1, 0.2, 0.6, 0.9};
  for (std::size_t i = 0; i < 5; ++i) walk.scan[i].centre.z += moves[i];
  walk.scan[2].rotation = depth::rotationFromAxisAngle({0, 1, 0}, 6 * kDegree).compose(walk.scan[2].rotation);
  const auto [d, a] = ScanPlacement::viewResiduals(walk.solve, walk.scan, walk.truth);
  EXPECT_NEAR(d, 0.2, 1e-9);
  EXPECT_NEAR(a, 0.0, 1e-6);
  for (std::size_t i = 0; i < 5; ++i) {
    walk.scan[i].rotation = depth::rotationFromAxisAngle({0, 1, 0}, 6 * kDegree).compose(walk.scan[i].rotation);
  }
  EXPECT_NEAR(ScanPlacement::viewResiduals(walk.solve, walk.scan, walk.truth).second, 6.0, 1e-6);
}

}  // namespace
}  // namespace vesk
