#pragma once

#include "depth/depth_map.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::depth {

struct DepthOutputPaths {
  std::string modelFolder;   // the COLMAP model; depth_params.json is written beside it
  std::string imagesFolder;
  std::string depthFolder;   // one ".png" per image
  std::string normalFolder;  // one ".png" per image
};

struct DenseView;

// Writes, for every registered image of the model with a pinhole camera, a 16-bit depth image
// and an RGBA normal image named after it, and depth_params.json with each fitted image's
// "offset" and "scale"; with densePoints, adds dense points from the maps to the model. Each
// depth comes from reuse when it has one, else from the depth model. Returns the dense points
// added. Throws depth::Cancelled when cancelled returns true.
std::int32_t writeDepthOutputs(
    const DepthOutputPaths& paths, bool densePoints,
    const std::function<void(const std::string& text, double fraction)>& progress,
    const std::function<bool()>& cancelled, std::int32_t pointBudget,
    std::optional<float> focusScale, const std::function<void(const std::string&)>& log,
    const std::function<std::optional<DepthMap>(const std::string& imageName)>& reuse);

// The maps and depth_params.json alone; the records of the fitted images when dense is set.
std::vector<DenseView> writeDatasetMaps(
    const DepthOutputPaths& paths, bool dense,
    const std::function<std::optional<DepthMap>(const std::string& imageName)>& reuse,
    const std::function<void(const std::string& text, double fraction)>& progress,
    const std::function<bool()>& cancelled, const std::function<void(const std::string&)>& log);

// The 16-bit sample of a map value: the value clamped to [0, 1] times 65535, toward zero.
std::uint16_t depthSample(float value);
// The RGBA normal image of a map: the normal where the map has a value, transparent elsewhere.
std::vector<std::uint8_t> normalImage(const DepthMap& map);

}  // namespace vesk::depth
