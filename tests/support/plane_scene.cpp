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

double planeZ(double x, double y) { return 6.0 + 0.3 * x + 0.1 * y; }

double planeDepthAt(double centreX, double u, double v) {
  const double dx = (u - kPlaneWidth / 2.0) / kPlaneFocal;
  const double dy = (v - kPlaneHeight / 2.0) / kPlaneFocal;
  return (6.0 + 0.3 * centreX) / (1.0 - 0.3 * dx - 0.1 * dy);
}

double planeStandInFocal() {
  const double s = std::min(924.0 / kPlaneWidth, 616.0 / kPlaneHeight);
  return s * kPlaneFocal / depth::kCanvasHalfDiagonal;
}

std::vector<double> writePlaneScene(const std::string& imagesFolder, const std::string& modelFolder,
                                    const std::vector<std::string>& names, std::int32_t modelId) {
  constexpr int W = kPlaneWidth;
  constexpr int H = kPlaneHeight;
  model::Cameras cameras;
  gs::colmap::CameraModel camera{1, modelId, W, H, {kPlaneFocal, kPlaneFocal, W / 2.0, H / 2.0}};
  if (modelId == 5) camera.params = {kPlaneFocal, kPlaneFocal, W / 2.0, H / 2.0, 0, 0, 0, 0};
  cameras[1] = camera;
  std::vector<model::Point3D> points;
  for (int gy = 0; gy < 10; ++gy) {
    for (int gx = 0; gx < 15; ++gx) {
      const double x = -2.0 + gx * 0.28;
      const double y = -1.5 + gy * 0.3;
      points.push_back({static_cast<std::uint64_t>(points.size() + 1), {x, y, planeZ(x, y)}});
    }
  }
  std::vector<double> centres;
  std::vector<model::Image> images;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const double centreX = -1.0 + 0.5 * static_cast<double>(i);
    centres.push_back(centreX);
    model::Image image;
    image.id = static_cast<std::uint32_t>(i + 1);
    image.name = names[i];
    image.cameraId = 1;
    image.translation = {-centreX, 0.0, 0.0};
    for (model::Point3D& point : points) {
      const double z = point.xyz[2];
      const double u = kPlaneFocal * (point.xyz[0] - centreX) / z + W / 2.0;
      const double v = kPlaneFocal * point.xyz[1] / z + H / 2.0;
      if (u < 0 || v < 0 || u >= W || v >= H) continue;
      point.track.push_back({image.id, static_cast<std::uint32_t>(image.points2D.size())});
      image.points2D.push_back({u, v, static_cast<std::int64_t>(point.id)});
    }
    images.push_back(image);
    if (names[i].find("..") != std::string::npos || names[i].front() == '/') continue;
    gs::RGB8Image frame{W, H, std::vector<std::uint8_t>(W * H * 3)};
    for (int v = 0; v < H; ++v) {
      for (int u = 0; u < W; ++u) {
        std::uint8_t* p = &frame.pixels[(v * W + u) * 3];
        p[0] = 200;
        p[1] = 60;
        p[2] = static_cast<std::uint8_t>(std::lround(255.0 * 4.5 / planeDepthAt(centreX, u + 0.5, v + 0.5)));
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
