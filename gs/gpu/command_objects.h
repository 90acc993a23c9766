#pragma once

#include <vulkan/vulkan.h>

namespace vesk::gs {

class VulkanContext;

// A resettable command pool on the compute family with one primary command buffer and an
// unsignalled fence: what every one-submission-at-a-time recorder needs. On failure nothing is
// left created and the error names the failing call.
void createCommandObjects(const VulkanContext& context, VkCommandPool& pool,
                          VkCommandBuffer& commandBuffer, VkFence& fence);

}  // namespace vesk::gs
