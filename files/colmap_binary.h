#pragma once

// COLMAP's binary model files as the camera solve, the lens views and scan placement read,
// change and write them back: every 2D point and full tracks are kept, and each file is replaced
// so that a failure leaves the previous one in place.

#include "files/colmap_model.h"
#include "files/geometry_kit.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk::model {

// A whole file in memory with a read position; path is used in messages.
struct FileBytes {
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
  std::string path;
};

struct Point2D {
  double x = 0.0;
  double y = 0.0;
  int64_t point3DId = -1;  // -1 when the point observes no 3D point
};

// One registered image; x_camera = rotation * x_world + translation.
struct Image {
  uint32_t id = 0;
  std::string name;
  uint32_t cameraId = 0;
  std::array<double, 9> rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major, world to camera
  std::array<double, 3> translation = {0, 0, 0};
  std::vector<Point2D> points2D;
};

struct Point3D {
  uint64_t id = 0;
  std::array<double, 3> xyz = {0, 0, 0};
  std::array<uint8_t, 3> rgb = {128, 128, 128};
  double error = 0.0;
  std::vector<std::pair<uint32_t, uint32_t>> track;  // image id, index of its 2D point
};

using Cameras = std::map<uint32_t, gs::colmap::CameraModel>;

// An image's row-major rotation as a matrix and back.
depth::Mat3 toMat3(const std::array<double, 9>& r);
std::array<double, 9> fromMat3(const depth::Mat3& m);

// Each throws vesk::Error with a sentence naming the file.
FileBytes readFile(const std::string& path);
std::vector<Image> readImages(const std::string& path);
std::vector<Point3D> readPoints(const std::string& path);

void writeCameras(const std::string& path, const Cameras& cameras);
void writeImages(const std::string& path, const std::vector<Image>& images);
void writePoints(const std::string& path, const std::vector<Point3D>& points);

// Writes path + ".part", then moves it onto the path.
void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace vesk::model
