#pragma once

namespace vesk::gs {
class KernelRegistry;
class VulkanContext;
}  // namespace vesk::gs

// Self-check group on the optional terms of the training's backward pass: the learned sky, the
// tone grid, camera refinement, spike cleanup and the absolute-pull statistic of sharper growth.
namespace vesk {

inline constexpr const char* kTrainingOptionsHeader =
    "training options (sky, tone grid, camera refinement, cleanup, sharper growth)";

void testTrainingOptions(gs::VulkanContext& context, gs::KernelRegistry& registry);

}  // namespace vesk
