/*
 * Writes a synthetic scene whose exact answer is known: pictures of one tilted, optionally wavy
 * surface and a matching COLMAP model. The 3D points come from planeZ and the pixel colours from
 * planeDepthAt, which solves the same surface along a pixel's ray, so pictures and model agree.
 * Points are laid out before the cameras are visited, because each camera adds its sightings to
 * their tracks, and the model is written after the last camera.
 */
#include "tests/support/plane_scene.h"

#include "depth/depth_map.h"
#include "files/colmap_binary.h"
#include "files/image_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace vesk::testsupport {

namespace fs = std::filesystem;

double planeZ(double x, double y, const PlaneCameras& cameras) {
  return 6.0 + 0.3 * x + 0.1 * y + cameras.bumps * std::sin(2.0 * x) * std::sin(2.0 * y);
}

double planeDepthAt(double centreX, double u, double v, const PlaneCameras& cameras) {
  const double dx = (u - cameras.width / 2.0) / cameras.focal;
  const double dy = (v - cameras.height / 2.0) / cameras.focal;
  // Putting x = centreX + t dx and y = t dy into the flat plane and solving for t gives this. At
  // the middle pixel of a camera at -1 it is 6 - 0.3 = 5.7. With bumps it is only the starting
  // guess.
  double t = (6.0 + 0.3 * centreX) / (1.0 - 0.3 * dx - 0.1 * dy);
  // The viewing axis is +z, so the depth is where the ray meets the surface: a fixed point.
  for (int i = 0; i < 60 && cameras.bumps != 0.0; ++i) t = planeZ(centreX + t * dx, t * dy, cameras);
  return t;
}

double planeStandInFocal(const PlaneCameras& cameras) {
  // The largest scale that fits the picture into 924 by 616. For 320 by 240 the height decides:
  // min(2.8875, 2.5667), and 2.5667 * 300 is 770 pixels.
  const double s = std::min(924.0 / cameras.width, 616.0 / cameras.height);
  return s * cameras.focal / depth::kCanvasHalfDiagonal;
}

std::vector<double> writePlaneScene(const std::string& imagesFolder, const std::string& modelFolder,
                                    const std::vector<std::string>& names, const PlaneCameras& setup) {
  const int W = setup.width;
  const int H = setup.height;
  const double kPlaneFocal = setup.focal;
  const std::int32_t modelId = setup.modelId;
  model::Cameras cameras;
  gs::colmap::CameraModel camera{1, modelId, static_cast<std::uint64_t>(W), static_cast<std::uint64_t>(H), {kPlaneFocal, kPlaneFocal, W / 2.0, H / 2.0}};
  if (modelId == 5) camera.params = {kPlaneFocal, kPlaneFocal, W / 2.0, H / 2.0, 0, 0, 0, 0};
  cameras[1] = camera;
  std::vector<model::Point3D> points;
  // The max keeps the unsigned subtraction from wrapping when there are no names.
  const double last = -1.0 + setup.spacing * static_cast<double>(std::max<std::size_t>(names.size(), 1) - 1);
  // The grid starts at x = -2 and reaches at least 2 past the last camera: with that camera at 0,
  // 16 columns end at 2.2.
  const int columns = static_cast<int>(std::ceil((last + 4.0) / 0.28)) + 1;
  for (int gy = 0; gy < 10; ++gy) {
    for (int gx = 0; gx < columns; ++gx) {
      const double x = -2.0 + gx * 0.28;
      const double y = -1.5 + gy * 0.3;
      points.push_back({static_cast<std::uint64_t>(points.size() + 1), {x, y, planeZ(x, y, setup)}});
    }
  }
  std::vector<double> centres;
  std::vector<model::Image> images;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const double centreX = -1.0 + setup.spacing * static_cast<double>(i);
    centres.push_back(centreX);
    model::Image image;
    image.id = static_cast<std::uint32_t>(i + 1);
    image.name = names[i];
    image.cameraId = 1;
    // COLMAP poses map world to camera, hence the negated centre.
    image.translation = {-centreX, 0.0, 0.0};
    for (model::Point3D& point : points) {
      const double z = point.xyz[2];
      const double u = kPlaneFocal * (point.xyz[0] - centreX) / z + W / 2.0;
      const double v = kPlaneFocal * point.xyz[1] / z + H / 2.0;
      if (u < 0 || v < 0 || u >= W || v >= H) continue;
      // Track and picture point at each other, so the index is taken before the 2D point is
      // appended.
      point.track.push_back({image.id, static_cast<std::uint32_t>(image.points2D.size())});
      image.points2D.push_back({u, v, static_cast<std::int64_t>(point.id)});
    }
    images.push_back(image);
    // Such a picture is already in the model; only its file is left out. Names must not be empty,
    // as front() is called on them.
    if (names[i].find("..") != std::string::npos || names[i].front() == '/') continue;
    gs::RGB8Image frame{W, H, std::vector<std::uint8_t>(W * H * 3)};
    for (int v = 0; v < H; ++v) {
      for (int u = 0; u < W; ++u) {
        std::uint8_t* p = &frame.pixels[(v * W + u) * 3];
        p[0] = 200;
        p[1] = 60;
        if (setup.textured) {
          // Cells of random grey on the plane: corners for the feature detector.
          const double depth = planeDepthAt(centreX, u + 0.5, v + 0.5, setup);
          const double x = centreX + (u + 0.5 - W / 2.0) / kPlaneFocal * depth;
          const double y = (v + 0.5 - H / 2.0) / kPlaneFocal * depth;
          // The offset keeps the cell number positive before it becomes unsigned: x = -2.1 lies in
          // cell -10, stored as 990.
          const auto cx = static_cast<std::uint32_t>(std::floor(x / 0.22) + 1000);
          const auto cy = static_cast<std::uint32_t>(std::floor(y / 0.22) + 1000);
          std::uint32_t h = cx * 73856093u ^ cy * 19349663u;
          h ^= h >> 13;
          h *= 0x5bd1e995u;
          h ^= h >> 15;
          p[0] = p[1] = static_cast<std::uint8_t>(20 + h % 216);
        }
        // Depth 6 gives 191. Depths must stay at 4.5 or more to fit a byte.
        p[2] = static_cast<std::uint8_t>(std::lround(255.0 * 4.5 / planeDepthAt(centreX, u + 0.5, v + 0.5, setup)));
      }
    }
    const fs::path file = fs::path(imagesFolder) / names[i];
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(gs::writePng(file.string(), frame));
  }
  fs::create_directories(modelFolder);
  model::writeCameras((fs::path(modelFolder) / "cameras.bin").string(), cameras);
  model::writeImages((fs::path(modelFolder) / "images.bin").string(), images);
  model::writePoints((fs::path(modelFolder) / "points3D.bin").string(), points);
  return centres;
}

}  // namespace vesk::testsupport
