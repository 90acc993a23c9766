#pragma once

#include "depth/depth_map.h"
#include "files/colmap_model.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vesk::depth {

// Raw depth estimates kept on disk during a solve, one zlib-compressed ".depth" file per image,
// and their reuse for the dataset: the kept estimate, seen through the lens it was taken with,
// resampled onto the dataset's undistorted pinhole camera. Read-only once built.
class DepthReuse {
 public:
  using Cameras = std::map<std::string, gs::colmap::CameraModel>;  // image name → its camera
  // Normalised camera coordinates to pixels.
  using Distortion = std::function<D2(const D2&)>;
  struct Target {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fx = 1.0, fy = 1.0, cx = 0.0, cy = 0.0;
  };

  // The cameras the frames were solved with, and those of the dataset; throws what the model
  // reader throws.
  DepthReuse(const std::string& keptModelFolder, const std::string& targetModelFolder);
  DepthReuse(Cameras keptCameras, Cameras targetCameras);

  // The kept estimate of the image on its dataset camera; nothing when either camera is
  // missing, the dataset's lens is not undistorted, the kept lens has no mapping, or no
  // readable estimate was kept.
  std::optional<DepthMap> depthFor(const std::string& folder, const std::string& imageName) const;

  // Throws "Could not compress the depth kept for <name>", "Could not write <path>" or the
  // file-system errors of making the folder and of the rename.
  static void keep(const std::string& folder, const DepthEstimate& estimate,
                   const std::string& imageName);
  // Nothing for a missing, short, damaged or mismatched file.
  static std::optional<DepthEstimate> load(const std::string& folder, const std::string& imageName);
  // folder / the name with every '/' and '\' turned into "__", then ".depth".
  static std::string path(const std::string& folder, const std::string& imageName);
  static DepthMap warp(const DepthMap& map, const gs::colmap::CameraModel& kept,
                       const Distortion& distortion, const Target& target);
  // SIMPLE_PINHOLE, PINHOLE, SIMPLE_RADIAL, RADIAL and OPENCV with their exact parameter counts;
  // empty for every other camera.
  static Distortion distortion(const gs::colmap::CameraModel& camera);
  static Cameras index(const std::string& modelFolder);

  Cameras kept;
  Cameras target;
};

// IEEE 754 half precision as the kept files store depths (ties away from zero).
std::uint16_t halfFromFloat(float value);
float floatFromHalf(std::uint16_t half);

}  // namespace vesk::depth
