/*
 * Loads an FJD capture's trajectory and video details, and gives the scanner's pose at a chosen
 * time. readData sorts the samples by time, and poseAt depends on that order for its bisection
 * before it blends the two neighbouring samples.
 */
#include "scan/fjd_capture_data.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vesk::FJDCapture {

namespace {

// A decimal number at the start; trailing characters allowed.
std::optional<double> leadingNumber(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  // strtod leaves `end` at the start when it finds no number; "12.5 ms" gives 12.5.
  if (end == start) return std::nullopt;
  return value;
}

}  // namespace

std::string noVideoTimeMessage(const std::string& name) {
  return name + " does not say when its video was recorded: was the Insta360 filming with the scan?";
}

Data readData(const std::string& utf8Path) {
  const DataRecords records(utf8Path);
  Data data;
  data.trajectory = records.trajectory();
  // poseAt searches by time; a trajectory stored out of order is put in order rather than
  // searched as if it were sorted.
  std::stable_sort(data.trajectory.begin(), data.trajectory.end(),
                   [](const TrajectorySample& a, const TrajectorySample& b) { return a.time < b.time; });

  const std::string metadata = records.metadata();
  const std::vector<std::string> pano = sectionLines(metadata, "insta_pano");
  // Milliseconds become seconds. Entries without a leading number are skipped, so positions here
  // need not match those in the stored list.
  for (const std::string& value : listValues(pano, "timestamp_ms"))
    if (const std::optional<double> ms = leadingNumber(value)) data.videoTimes.push_back(*ms / 1000.0);
  data.videoList = listValues(pano, "video_list");
  data.productType = scalarValue(metadata, "product_type");
  data.version = scalarValue(metadata, "version");
  return data;
}

std::optional<TrajectoryPose> Data::poseAt(double time) const {
  if (trajectory.empty() || time < trajectory.front().time || time > trajectory.back().time) return std::nullopt;
  std::size_t lo = 0, hi = trajectory.size() - 1;
  // Keeps the time between samples lo and hi until they are neighbours; a single sample has lo
  // equal to hi.
  while (hi != lo && hi - lo != 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (time >= trajectory[mid].time) lo = mid;
    else hi = mid;
  }
  const TrajectorySample& a = trajectory[lo];
  const TrajectorySample& b = trajectory[hi];
  // Samples with equal times would divide by zero, so the first is used.
  const double f = a.time < b.time ? (time - a.time) / (b.time - a.time) : 0.0;
  TrajectoryPose pose;
  pose.position = {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f};
  double bw = b.qw, bx = b.qx, by = b.qy, bz = b.qz;
  double d = a.qw * bw + a.qx * bx + a.qy * by + a.qz * bz;
  // A quaternion and its negative are the same rotation; flipping one makes the blend take the
  // shorter way round.
  if (d < 0) {
    bw = -bw, bx = -bx, by = -by, bz = -bz;
    d = -d;
  }
  double wa = 1.0 - f, wb = f;
  // For nearly equal rotations sin(theta) nears zero, so the linear weights stay. Halfway through
  // a 90 degree turn theta is 45 degrees and both weights are about 0.541.
  if (d < 0.9995) {
    const double theta = std::acos(std::min(d, 1.0));
    wa = std::sin((1.0 - f) * theta) / std::sin(theta);
    wb = std::sin(f * theta) / std::sin(theta);
  }
  const std::array<double, 4> q =
      normalisedQuaternion(wa * a.qw + wb * bw, wa * a.qx + wb * bx, wa * a.qy + wb * by, wa * a.qz + wb * bz);
  pose.rotation = depth::rotationFromQuaternion({q[0], q[1], q[2], q[3]});
  return pose;
}

}  // namespace vesk::FJDCapture
