#pragma once

#include "files/geometry_kit.h"
#include "scan/scan_placement.h"

#include <optional>
#include <utility>
#include <vector>

// Fitting a solve that holds the scanner's views back onto the poses the scan gave them.
namespace vesk::ScanPlacement {

using ViewPose = CameraPose;

// The similarity that carries the solved views (a) onto their scan poses (b): a rotation from
// the mean of the pairs' relative rotations (pairs more than 3° off left out), then scale and
// shift by the centres (pairs far beyond the median residual left out). None for fewer than
// 3 pairs, lists of different lengths or centres without spread.
std::optional<depth::Similarity> fitViews(const std::vector<ViewPose>& a, const std::vector<ViewPose>& b);
// Median distance (scan units) and median angle (degrees) between the moved a and b.
std::pair<double, double> viewResiduals(const std::vector<ViewPose>& a, const std::vector<ViewPose>& b,
                                        const depth::Similarity& similarity);

}  // namespace vesk::ScanPlacement
