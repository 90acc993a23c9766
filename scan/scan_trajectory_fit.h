#pragma once

#include "core/progress.h"
#include "files/colmap_binary.h"
#include "files/geometry_kit.h"
#include "scan/fjd_capture_data.h"
#include "scan/scan_view_fit.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Placing a video solve in the scan by the scanner's trajectory at each frame's capture time.
namespace vesk::ScanPlacement {

// Seconds per picture tried, 0 being a video that plays in real time.
inline constexpr std::array<double, 13> timelapseIntervals = {0, 0.2, 0.25, 0.5, 1, 2, 3, 4, 5, 10, 15, 30, 60};

struct PlacedFrame {
  model::Image image;
  double time = 0.0;  // seconds into the video
};

struct OffsetFit {
  double scale = 1.0;
  depth::D3 translation;
  std::vector<depth::D3> offsets;  // per camera id, ascending: its place on the scanner
};

struct TrajectoryFit {
  double interval = 0.0;
  depth::Similarity similarity;
  std::vector<depth::Mat3> rotations;  // solved, per matched frame
  std::vector<depth::D3> centres;      // solved
  std::vector<ViewPose> placed;        // where the trajectory puts each matched frame
};

// None when no interval pairs enough frames with the trajectory or the offsets cannot be solved.
std::optional<TrajectoryFit> fitTrajectory(const std::vector<PlacedFrame>& frames, const FJDCapture::Data& data,
                                           double start, double frameRate);
depth::Mat3 meanRotation(const std::vector<depth::Mat3>& rotations);
// Median distance and angle (degrees) between the moved solve and the placed poses.
std::pair<double, double> poseResiduals(const TrajectoryFit& fit, const depth::Similarity& similarity);

// Places a scanner capture's solved video frames in its scan and writes the training dataset;
// throws the sentence that refuses the solve.
Result placeCapture(const Project& project, const std::string& modelFolder, LogStore* log,
                    const ProgressCallback& progress, const std::function<bool()>& cancelled);

}  // namespace vesk::ScanPlacement
