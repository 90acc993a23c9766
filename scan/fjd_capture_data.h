#pragma once

#include "core/fjd_capture.h"
#include "files/geometry_kit.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

// The data file of an FJD capture (".fjdata"): the scanner's trajectory and the start time and
// name of the Insta360 video filmed with the scan.
namespace vesk::FJDCapture {

struct TrajectorySample {
  double time = 0.0;  // seconds on the scanner's clock
  double x = 0.0, y = 0.0, z = 0.0;
  double qw = 1.0, qx = 0.0, qy = 0.0, qz = 0.0;  // unit quaternion
};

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

std::vector<std::string> splitLines(const std::string& text);
std::string trimmed(const std::string& text, const std::string& characters);
std::vector<TrajectorySample> parseTrajectory(const std::string& text);
std::vector<std::string> sectionLines(const std::string& text, const std::string& key);
std::vector<std::string> listValues(const std::vector<std::string>& lines, const std::string& key);
std::optional<std::string> scalarValue(const std::string& text, const std::string& key);
std::array<double, 4> normalisedQuaternion(double w, double x, double y, double z);

}  // namespace vesk::FJDCapture
