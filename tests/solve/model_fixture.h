/*
 * Builds small COLMAP models in binary form, so tests can have a readable model without running a
 * solve. A test describes cameras and images in a few values, and writeModel turns them into the
 * three files of a model folder. Image ids follow the order of the list, starting at 1.
 */
#pragma once

// Small binary COLMAP models written for the solve's tests.

#include "files/colmap_binary.h"
#include "files/colmap_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::colmaptest {

struct ModelImage {
  std::string name;
  std::uint32_t camera = 1;
  std::array<double, 3> centre{0.0, 0.0, 0.0};
  int points = 100;  // observed 2D points
};

inline gs::colmap::CameraModel pinholeCamera(std::uint32_t id, double focal = 300.0) {
  gs::colmap::CameraModel camera;
  camera.id = id;
  // Model 1 is PINHOLE in COLMAP, whose parameters are fx, fy, cx, cy. The principal point 160,
  // 120 is the middle of the 320 by 240 image.
  camera.modelId = 1;
  camera.width = 320;
  camera.height = 240;
  camera.params = {focal, focal, 160.0, 120.0};
  return camera;
}

// Cameras facing +z (rotation identity) at the given centres.
inline void writeModel(const std::filesystem::path& folder,
                       const std::vector<gs::colmap::CameraModel>& cameras,
                       const std::vector<ModelImage>& images) {
  std::filesystem::create_directories(folder);
  model::Cameras byId;
  for (const gs::colmap::CameraModel& camera : cameras) byId[camera.id] = camera;
  std::vector<model::Image> written;
  std::uint32_t id = 1;
  for (const ModelImage& image : images) {
    model::Image out;
    out.id = id++;
    out.name = image.name;
    out.cameraId = image.camera;
    // COLMAP stores the world-to-camera translation, which is minus the rotated centre. With no
    // rotation a centre of (2, 0, 0) becomes (-2, 0, 0).
    out.translation = {-image.centre[0], -image.centre[1], -image.centre[2]};
    for (int k = 0; k < image.points; ++k) out.points2D.push_back({1.0 * k, 2.0, k});
    written.push_back(std::move(out));
  }
  model::writeCameras((folder / "cameras.bin").string(), byId);
  model::writeImages((folder / "images.bin").string(), written);
  // Written even without points, because a folder lacking this file passes for a snapshot still
  // being written.
  model::writePoints((folder / "points3D.bin").string(), {});
}

// n images "f00001.png" ... on a line along x, one unit apart, all with camera 1.
inline std::vector<ModelImage> imagesOnALine(int n) {
  std::vector<ModelImage> images;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.png", i + 1);
    images.push_back({name, 1, {1.0 * i, 0.0, 0.0}, 100});
  }
  return images;
}

}  // namespace vesk::colmaptest
