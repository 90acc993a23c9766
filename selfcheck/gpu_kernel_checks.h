#pragma once

#include <cstdint>
#include <vector>

namespace vesk::gs {
class GpuBuffer;
class KernelRegistry;
class Transfer;
class VulkanContext;
}  // namespace vesk::gs

// Self-check groups over single GPU building blocks whose right answers are known exactly: the
// training-mask kernel, the exclusive scan and the radix sort. Each reports through reportCheck.
namespace vesk {

// "mask_grads": a masked pixel gives no gradient, the rest are kept.
void testTrainingMasks(gs::VulkanContext& context, gs::KernelRegistry& registry);
// In-place exclusive scans of sizes around the 1024-value block and past two levels of sums.
void testExclusiveScan(gs::VulkanContext& context, gs::KernelRegistry& registry);
// Stable sorts of 32-bit pairs by their low bits, with frequent equal keys.
void testRadixSort(gs::VulkanContext& context, gs::KernelRegistry& registry);

}  // namespace vesk
