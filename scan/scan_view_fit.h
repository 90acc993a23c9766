#pragma once

#include "files/geometry_kit.h"
#include "scan/scan_placement.h"
#include "scan/scan_surface.h"

#include "core/progress.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
class LogStore;
struct Project;
}  // namespace vesk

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

// The positions of the solve's points seen from at least three images, in file order.
std::vector<Vec3> trackedPoints(const std::string& modelFolder);

// What the surface check says in each of its three outcomes; each gets the numbers in order.
struct SurfaceCheckTexts {
  std::function<std::string(double move)> wouldMove;
  std::function<std::string(double before, double after)> gainsTooLittle;
  std::function<std::string(std::uint64_t matched, double before, double after, double d, double a)> fitted;
};
// Refines the similarity so the solve's points lie on the scan's surface, unless that would
// move the cameras (moved: solve positions, reference: scan positions) further than they
// disagree or gains too little; residuals measures the cameras again under a new similarity.
depth::Similarity surfaceCheck(const std::vector<Vec3>& solvePoints, const E57File::Points& scanPoints,
                               const depth::Similarity& similarity, double d, const std::vector<depth::D3>& moved,
                               const std::vector<depth::D3>& reference,
                               const std::function<std::pair<double, double>(const depth::Similarity&)>& residuals,
                               const SurfaceCheckTexts& texts, LogStore* log);

// Carries a solve of the user's frames with the scanner's views back into the scan and writes
// the training dataset of the user's frames; throws the sentence that refuses the solve.
Result finish(const Project& project, const std::string& modelFolder, LogStore* log, const ProgressCallback& progress,
              const std::function<bool()>& cancelled);

}  // namespace vesk::ScanPlacement
