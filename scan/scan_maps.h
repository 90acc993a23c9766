#pragma once

#include "depth/depth_outputs.h"
#include "files/geometry_kit.h"
#include "scan/e57_file.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
class LogStore;
}

// Depth and normal maps measured from the scan for views placed in it, in the files and layout
// the training's guidance reads.
namespace vesk::ScanPlacement {

// One training view that gets maps.
struct MapTarget {
  std::string name;  // image file name without its extension
  depth::Mat3 rotation;  // world to camera, in the scan's coordinates
  depth::D3 translation;
  std::int32_t width = 0, height = 0;
  double fx = 0, fy = 0, cx = 0, cy = 0;
  std::string maskPath;  // may name a file that does not exist
};

// Inverse depth (1 / z) of the nearest scan point per pixel, 0 where there is none or where the
// pixel sees through a gap to a farther surface; normals (facing the camera) when the points
// carry them.
depth::DepthMap scanDepthMap(const E57File::Points& points, const depth::Mat3& rotation, const depth::D3& translation,
                             std::int32_t width, std::int32_t height, double fx, double fy, double cx, double cy);
// The map's normals as RGBA (transparent where there is no value); false when it cannot be written.
bool writeNormalMap(const depth::DepthMap& map, const std::string& path);
// dataset/depths/<name>.png, dataset/normals/<name>.png for every target (long side at most 512)
// and dataset/sparse/0/depth_params.json. Throws std::runtime_error naming the first map that
// could not be written.
void writeMaps(const E57File::Points& points, const std::vector<MapTarget>& targets, const std::string& datasetFolder,
               LogStore* log, const std::function<void(const std::string&, std::optional<double>)>& progress);

}  // namespace vesk::ScanPlacement
