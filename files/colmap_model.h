#pragma once

#include "platform/error.h"
#include "files/view_camera.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// COLMAP sparse models (cameras, images, points3D) in COLMAP's text or binary form. Paths are
// UTF-8; every failure is an Error (a std::runtime_error) whose text is the whole sentence.
namespace vesk::gs::colmap {

// One camera: model ids 0 (SIMPLE_PINHOLE) to 10 (THIN_PRISM_FISHEYE), parameters in COLMAP's
// published order.
struct CameraModel {
  std::uint32_t id = 0;
  std::int32_t modelId = 1;  // PINHOLE
  std::uint64_t width = 0;   // pixels
  std::uint64_t height = 0;
  std::vector<double> params;

  // fx, fy, cx, cy; false (nothing written) for an unknown model or too few parameters.
  bool intrinsics(double& fx, double& fy, double& cx, double& cy) const;
  // Radial and tangential coefficients of the perspective models; zeros for every other model.
  void distortionCoefficients(double& k1, double& k2, double& p1, double& p2) const;
  bool isFisheye() const;      // OPENCV_FISHEYE, FOV and the three *_FISHEYE models
  bool isPerspective() const;  // SIMPLE_PINHOLE to OPENCV
  bool operator==(const CameraModel&) const = default;
};

// One registered image; its pose maps world points into the camera: x_c = R(q)·x_w + t.
struct Image {
  std::uint32_t id = 0;
  std::uint32_t cameraId = 0;
  std::string name;  // relative to the image folder; may hold '/' and spaces
  double qw = 1, qx = 0, qy = 0, qz = 0;
  double tx = 0, ty = 0, tz = 0;

  std::array<float, 9> rotation() const;  // row-major, world to camera
  std::array<float, 3> centre() const;    // −Rᵀt in world coordinates
  bool operator==(const Image&) const = default;
};

// The sparse cloud in file order: point i is positions and colours 3i..3i+2, and views[i] the
// number of photos in its track (0 for points added without one, such as dense points).
struct Points {
  std::vector<float> positions;
  std::vector<std::uint8_t> colours;
  std::vector<std::uint32_t> views;
  bool operator==(const Points&) const = default;
};

struct Reconstruction {
  std::map<std::uint32_t, CameraModel> cameras;
  std::vector<Image> images;  // sorted by name, byte-wise
  Points points;              // empty unless asked for and present
  bool operator==(const Reconstruction&) const = default;
};

// The binary model (cameras.bin + images.bin) when both exist, else the text one; points only
// when asked for, from the same form's points file when it exists.
Reconstruction readReconstruction(const std::string& folder, bool withPoints);
// The first of sparse/0, sparse, the folder itself and colmap/sparse/0 that holds a model; empty
// when none does.
std::string findModel(const std::string& folder);
bool hasModel(const std::string& folder);
// The folder's "images" sub-folder when it is one, else the folder.
std::string imagesFolder(const std::string& folder);
// "UNKNOWN" outside 0..10.
const char* cameraModelName(std::int32_t modelId);
// The parameter count of a model id, or -1 outside 0..10.
int cameraModelParamCount(std::int32_t modelId);

std::map<std::uint32_t, CameraModel> readCamerasBin(const std::string& path);
std::map<std::uint32_t, CameraModel> readCamerasTxt(const std::string& path);
std::vector<Image> readImagesBin(const std::string& path);  // file order
std::vector<Image> readImagesTxt(const std::string& path);  // file order
Points readPointsBin(const std::string& path);
Points readPointsTxt(const std::string& path);

// A binary model file read field by field. It knows how many bytes remain, so a count read from
// the file can be checked against them before anything is allocated.
class ModelFile {
 public:
  explicit ModelFile(const std::string& utf8Path);  // "Cannot open " + path
  const std::string& path() const { return path_; }
  std::uint64_t remaining() const { return size_ - position_; }

  void read(void* out, std::size_t bytes);  // "Truncated COLMAP file: " + path when short
  template <class T>
  T read() {
    T value;
    read(&value, sizeof value);
    return value;
  }
  // Up to and without the terminating zero byte.
  std::string readZeroTerminated();
  // Moves forward; past the end it stops there, so only a later read fails.
  void skip(std::uint64_t bytes);

 private:
  std::string path_;
  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

// The leading record count of a binary model file.
std::uint64_t readCount(ModelFile& file);
// The lines of a text model file without line ends, empty lines and '#' comments.
std::vector<std::string> readDataLines(const std::string& path);
// A whole file, opened in binary mode.
std::string readFileText(const std::string& path);
Error truncatedError(const std::string& path);

}  // namespace vesk::gs::colmap

namespace vesk::gs {

// One pinhole-like view per image in name order, for images whose camera exists, is not a
// fisheye and has intrinsics; others are left out.
std::vector<ViewCamera> readModelViews(const std::string& folder);

}  // namespace vesk::gs
