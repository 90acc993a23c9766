/*
 * Builds a walk with a known path, writes it as a capture file and reads it back, then makes the
 * camera solve that a two-lens rig carried along it would yield. The solve is moved into a frame
 * of its own by a known turn, scale and shift, and its clip times are compressed as in a
 * timelapse. The fit gets only the solve, the capture data, a start time and a rate, and must
 * recover the half-second interval and the scale of 2.5.
 */
#include "selfcheck/timelapse_placement_check.h"

#include "core/text.h"
#include "files/colmap_binary.h"
#include "files/geometry_kit.h"
#include "scan/fjd_capture_data.h"
#include "scan/scan_trajectory_fit.h"
#include "selfcheck/scanner_capture_fixtures.h"
#include "selfcheck/selfcheck_runner.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace vesk {
namespace {

// The vector must not be zero, as its length is the divisor.
depth::D3 unit(const depth::D3& v) {
  const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return {v.x / n, v.y / n, v.z / n};
}

std::string f(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

}  // namespace

void checkTimelapsePlacement(const std::string& folder) {
  // A 60 s walk, a sample every 0.1 s, turning about two axes.
  std::vector<TestTrajectorySample> walk;
  for (int k = 0; k <= 600; ++k) {
    const double s = 0.1 * k;
    const depth::Mat3 r = depth::rotationFromAxisAngle({0, 0, 1}, 0.04 * s)
                              .compose(depth::rotationFromAxisAngle({1, 0, 0}, 0.1 * std::sin(s)));
    const depth::Quaternion q = depth::quaternionFromRotation(r);
    walk.push_back({s, 0.12 * s, 0.8 * std::sin(s / 6), 0.1 * std::cos(0.25 * s), {q.w, q.x, q.y, q.z}});
  }
  const std::filesystem::path file = pathFromUtf8(folder) / "timed.fjdata";
  {
    // The inner scope closes the stream, and so flushes it, before the file is read back. Binary
    // mode keeps the bytes from being translated on Windows.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << makeTestFjdData(4999, 5000, walk, "v.insv");
  }
  const FJDCapture::Data data = FJDCapture::readData(utf8FromPath(file));

  struct Lens {
    std::uint32_t id;
    depth::Mat3 rotation;
    depth::D3 offset;
  };
  const depth::D3 axis = unit({0, 1, 0.2});
  // The second angle is the first plus pi, so the lenses face half a turn apart about the shared
  // axis.
  const Lens rig[] = {{1, depth::rotationFromAxisAngle(axis, 0.5), {-0.1, 0.03, 0.06}},
                      {2, depth::rotationFromAxisAngle(axis, 3.641592653589793), {-0.1, -0.03, 0.06}}};
  const depth::Mat3 rs = depth::rotationFromAxisAngle(unit({1, 2, 3}), 1.1);
  const depth::D3 shift = {-4, 3, -7};

  std::vector<ScanPlacement::PlacedFrame> solve;
  for (int i = 0; i < 100; ++i) {
    const auto pose = data.poseAt(4999 + 0.5 * i);
    // A time without a pose drops both lenses together; ids count only the frames kept.
    if (!pose) continue;
    for (const Lens& lens : rig) {
      const depth::D3 turned = pose->rotation.apply(lens.offset);
      const depth::D3 c = {pose->position.x + turned.x + shift.x, pose->position.y + turned.y + shift.y,
                           pose->position.z + turned.z + shift.z};
      // Undoes the placement: a solve point x corresponds to 2.5 · rs · x - shift on the
      // trajectory.
      const depth::D3 back = rs.transposed().apply(c);
      const depth::D3 inSolve = {back.x / 2.5, back.y / 2.5, back.z / 2.5};
      const depth::Mat3 a = rs.transposed().compose(pose->rotation).compose(lens.rotation);
      ScanPlacement::PlacedFrame frame;
      frame.image.id = static_cast<std::uint32_t>(solve.size() + 1);
      frame.image.name = "f" + std::to_string(i) + "_lens" + std::to_string(lens.id);
      frame.image.cameraId = lens.id;
      const depth::Mat3 worldToCamera = a.transposed();
      frame.image.rotation = model::fromMat3(worldToCamera);
      const depth::D3 t = worldToCamera.apply(inSolve);
      frame.image.translation = {-t.x, -t.y, -t.z};
      // Frames are half a second apart on the walk but 1/30 s apart in the clip: frame 60 lies 30
      // s along and plays at 2 s.
      frame.time = i / 30.0;
      solve.push_back(frame);
    }
  }

  const auto fit = ScanPlacement::fitTrajectory(solve, data, 4999, 30);
  // These starting values show in the label, as 100 cm and 1 deg, when there is no fit.
  double position = 1, rotation = 1;
  if (fit) std::tie(position, rotation) = ScanPlacement::poseResiduals(*fit, fit->similarity);
  const std::string label = "FJD capture: the solve placed by the trajectory, the timelapse found (scale " +
                            (fit ? f(fit->similarity.scale) : std::string("none")) + ", " + f(position * 100) +
                            " cm, " + f(rotation) + " deg)";
  // The interval is compared exactly, which works because 0.5 has an exact binary form. The
  // residual limits are 2 mm and 0.05 degrees.
  reportCheck(fit && fit->interval == 0.5 && std::abs(fit->similarity.scale - 2.5) < 0.001 && position < 0.002 &&
                  rotation < 0.05,
              label);
}

}  // namespace vesk
