#pragma once

// Triangulating an imported reconstruction from its own camera poses: which models need it and
// how well the given poses agree with the feature matches.

#include "files/geometry_kit.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// A given image's world-to-camera pose and pinhole intrinsics.
struct GivenPose {
  depth::Mat3 rotation;
  depth::D3 translation;
  double fx = 1.0, fy = 1.0, cx = 0.0, cy = 0.0;
};

// A model with more than two images, untracked points and fewer than 500 points an image.
// Anything unreadable gives false.
bool needsTriangulation(const std::string& modelFolder);
// The median angle in degrees between each match (xA, yA, xB, yB) and the epipolar line the two
// poses give it; none without matches or without a baseline.
std::optional<double> medianEpipolarAngle(const GivenPose& a, const GivenPose& b,
                                          const std::vector<std::array<double, 4>>& matches);
// The element at n / 2 of the sorted values; never called with none.
double upperMedian(std::vector<double> values);

}  // namespace vesk
