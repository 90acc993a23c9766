#pragma once

#include "core/fjd_capture.h"
#include "core/fjd_data_file.h"
#include "files/geometry_kit.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

// The data file of an FJD capture (".fjdata"): the scanner's trajectory and the start time and
// name of the Insta360 video filmed with the scan.
namespace vesk::FJDCapture {

struct TrajectoryPose {
  depth::Mat3 rotation;
  depth::D3 position;
};

struct Data {
  std::vector<TrajectorySample> trajectory;  // as stored, sorted by time when it was not
  std::vector<double> videoTimes;             // video start times, seconds on the scanner's clock
  std::vector<std::string> videoList;         // the videos' paths on the camera
  std::optional<std::string> productType;
  std::optional<std::string> version;

  // Interpolated between the samples around the time (slerp); none outside the trajectory.
  std::optional<TrajectoryPose> poseAt(double time) const;
};

// Throws Failure "<name> is not an FJD capture's data (.fjdata)." or "<name> has no trajectory,
// which the scanner's video is placed by.".
Data readData(const std::string& utf8Path);
std::string noVideoTimeMessage(const std::string& name);

}  // namespace vesk::FJDCapture
