#pragma once

#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"

#include <cstdint>
#include <vector>

namespace vesk::gs {

// Packs staged guidance words ("depth maps", "normal maps" or "masks") into a new device buffer
// appended to chunks, and empties words; does nothing when words is empty.
void uploadGuidanceChunk(const VulkanContext& context, Transfer& transfer,
                         std::vector<std::uint32_t>& words, std::vector<GpuBuffer>& chunks,
                         const char* name);

}  // namespace vesk::gs
