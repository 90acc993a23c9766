#pragma once

#include "core/vec3.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

namespace gs::colmap {
struct Reconstruction;
}

// One solved camera as the viewport shows it.
struct SolvedCamera {
  std::string name;  // relative to the images folder, "/" between folders
  gs::Vec3 centre{0, 0, 0};
  std::array<float, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};  // world to camera, row-major
  float fov = 1.0f;     // horizontal, radians
  float aspect = 1.0f;  // width / height
};

// What the viewport shows of a camera solve.
struct CameraSet {
  std::vector<SolvedCamera> cameras;  // in the model's order
  gs::Vec3 up{0, -1, 0};
  gs::Vec3 centre{0, 0, 0};  // where the cameras look
  float size = 1.0f;         // 90th-percentile distance of the cameras from the centre
};

// The key of the moment an image was taken: [folder/][sNN_]fNNNNN of
// [folder/][sNN_]fNNNNN_view.ext; none for other names, nor without a view suffix.
std::optional<std::string> splitImageName(const std::string& name);

// The cameras whose frusta are drawn: every view of about 44 evenly spaced shots (about 220
// frusta when shots hold more views), and how deep to draw them (always written).
std::vector<std::uint64_t> selectFrusta(const CameraSet& set, float& depth);

// The viewport's cameras of a solved model: each registered image whose camera is known, the
// point nearest to all their viewing lines (or, when the lines do not meet near the cameras,
// the median camera moved ahead along the mean viewing direction) and the 90th-percentile
// distance from it. No cameras when no image's camera is known; up stays (0, −1, 0).
CameraSet solvedCameraSet(const gs::colmap::Reconstruction& model);

// Every k-th point of the model, k = max(1, ⌊points / 20000⌋): at most about 40,000.
std::vector<gs::Vec3> thinnedPoints(const gs::colmap::Reconstruction& model);

}  // namespace vesk
