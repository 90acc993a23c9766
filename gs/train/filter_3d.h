#pragma once

#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"

#include <vector>

namespace vesk::gs {

// Recomputes the model's "filter3d" (one world-space deviation a splat: about a pixel of the
// nearest training camera that sees the splat) from the training cameras at full size. Does
// nothing and returns false unless the model's 3D filter is on, "filter3d" exists and splats are
// live. Submits through recorder (anything already recorded goes with it) and waits.
bool updateFilter3D(const VulkanContext& context, ComputeRecorder& recorder, Transfer& transfer,
                    ModelBuffers& model, const std::vector<ViewCamera>& cameras);

// The filter from the per-splat smallest visible depth and smallest camera distance (+infinity
// where none) and the largest focal length of the cameras: sqrt(0.2) / max(1e-6, focal) times
// the depth, else the distance, else the largest finite depth.
std::vector<float> filter3DFromDistances(const std::vector<float>& nearestDepth,
                                         const std::vector<float>& nearestDistance,
                                         float largestFocal);

}  // namespace vesk::gs
