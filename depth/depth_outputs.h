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

// Estimates a depth and a normal map for every image of the model and writes them, with each
// image's "scale" and "offset" in depth_params.json. Returns the number of images done. Throws
// depth::Cancelled when cancelled returns true.
std::int32_t writeDepthOutputs(
    const DepthOutputPaths& paths, bool densePoints,
    const std::function<void(const std::string& text, double fraction)>& progress,
    const std::function<bool()>& cancelled, std::int32_t pointBudget,
    std::optional<float> focusScale, const std::function<void(const std::string&)>& log,
    const std::function<std::optional<DepthMap>(const std::string& imageName)>& reuse);

}  // namespace vesk::depth
