/*
 * Converts project choices between enum values and their text, and derives the up vector, the scan
 * facts and the camera parameters that a project implies. The parse functions accept what the
 * matching name functions return, so a stored choice reads back as itself. fisheyeIntrinsics
 * builds a KnownIntrinsics, which colmapParams can then write out as COLMAP's parameter text.
 */
#include "core/project.h"

#include "core/fjd_capture.h"

#include <cmath>
#include <cstdio>

namespace vesk {

std::string KnownIntrinsics::colmapParams() const {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%.6f,%.6f,%.6f,%.6f", fx, fy, cx, cy);
  std::string text = buffer;
  // COLMAP's OPENCV_FISHEYE model takes four distortion coefficients after the focal lengths and
  // centre; zeros mean an ideal equidistant lens.
  if (cameraModel == "OPENCV_FISHEYE") text += ",0,0,0,0";
  return text;
}

std::optional<gs::Vec3> Project::sceneUp() const {
  if (viewUp.size() != 3) return std::nullopt;
  for (float v : viewUp)
    if (!std::isfinite(v)) return std::nullopt;
  // Worked out in double, because squaring a float such as 1e30 would overflow in float. A viewUp
  // of 3, 0, 4 has length 5 and gives 0.6, 0, 0.8.
  const double x = viewUp[0], y = viewUp[1], z = viewUp[2];
  const double length = std::sqrt(x * x + y * y + z * z);
  if (!(length > 1e-6)) return std::nullopt;
  return gs::Vec3{static_cast<float>(x / length), static_cast<float>(y / length),
                  static_cast<float>(z / length)};
}

std::set<std::string> Project::scanImages() const {
  std::set<std::string> names;
  for (const CameraGroup& group : groups)
    if (group.kind == "scan") names.insert(group.images.begin(), group.images.end());
  return names;
}

bool Project::hasScanInput() const {
  for (const InputSource& input : inputs) {
    if (input.kind == InputKind::DualFisheye) return true;
    // The path is examined just for Scan inputs; dual-fisheye footage is decided by its kind
    // alone.
    if (input.kind == InputKind::Scan && FJDCapture::isCaptureFile(input.path)) return true;
  }
  return false;
}

std::string solverName(SolverKind solver) {
  switch (solver) {
    case SolverKind::Depmap: return "depmap";
    case SolverKind::Speedmap: return "speedmap";
    default: return "colmap";
  }
}

std::string backgroundName(TrainingSettings::Background background) {
  switch (background) {
    case TrainingSettings::Background::Random: return "random";
    case TrainingSettings::Background::Sky: return "sky";
    default: return "black";
  }
}

std::string scanTrainingName(ScanTraining scanTraining) {
  return scanTraining == ScanTraining::Both ? "both" : "yours";
}

std::string scanTrainingLabel(ScanTraining scanTraining) {
  return scanTraining == ScanTraining::Both ? "Your photos and video, and the scanner's"
                                            : "Your photos and video";
}

std::string scanTrainingDescription(ScanTraining scanTraining) {
  if (scanTraining == ScanTraining::Both)
    return "Trains from both: the most views, the scanner's photos filling in what yours missed.";
  // The escapes are the UTF-8 bytes of an em dash, so the text does not depend on the encoding of
  // the source.
  return "Trains from the photos and video you added. The scanner's own photos place them in the "
         "scan, then are left out \xE2\x80\x94 your camera's pictures are usually better.";
}

std::string matcherName(Matcher matcher) {
  switch (matcher) {
    case Matcher::Exhaustive: return "exhaustive";
    case Matcher::VocabTree: return "vocab_tree";
    default: return "sequential";
  }
}

std::string mapperName(MapperKind mapper) {
  return mapper == MapperKind::Global ? "global" : "incremental";
}

bool parseMatcher(std::string_view text, SparseSettings& settings) {
  if (text == "exhaustive") {
    settings.matcher = Matcher::Exhaustive;
  } else if (text == "sequential") {
    settings.matcher = Matcher::Sequential;
  } else if (text == "vocab_tree" || text == "vocabTree" || text == "vocab") {
    settings.matcher = Matcher::VocabTree;
  } else {
    return false;
  }
  return true;
}

bool parseSolver(std::string_view text, SolverKind& solver) {
  if (text == "colmap") {
    solver = SolverKind::Colmap;
  } else if (text == "depmap") {
    solver = SolverKind::Depmap;
  } else if (text == "speedmap") {
    solver = SolverKind::Speedmap;
  } else {
    return false;
  }
  return true;
}

bool parseBackground(std::string_view text, TrainingSettings::Background& background) {
  if (text == "black") {
    background = TrainingSettings::Background::Black;
  } else if (text == "random") {
    background = TrainingSettings::Background::Random;
  } else if (text == "sky") {
    background = TrainingSettings::Background::Sky;
  } else {
    return false;
  }
  return true;
}

KnownIntrinsics fisheyeIntrinsics(int size, double fieldOfViewDegrees) {
  constexpr double kPi = 3.14159265358979;
  const double half = size * 0.5;
  // In an equidistant lens the distance from the centre is f times the angle in radians, so f is
  // half the edge divided by half the field of view. A size of 1000 at 180 degrees gives 500 /
  // 1.5708, about 318.31. The floor of 10 degrees keeps a zero or negative angle from giving an
  // infinite or negative focal length.
  const double f = half / (std::max(fieldOfViewDegrees, 10.0) * 0.5 * kPi / 180.0);
  return KnownIntrinsics{f, f, half, half, "OPENCV_FISHEYE"};
}

}  // namespace vesk
