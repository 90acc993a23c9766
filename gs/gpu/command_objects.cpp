/*
 * Builds the command pool, then the command buffer from it, then the fence, and undoes the earlier
 * steps if a later one fails.
 */
#include "gs/gpu/command_objects.h"

#include "gs/gpu/check_vk.h"
#include "gs/gpu/vulkan_context.h"

namespace vesk::gs {

void createCommandObjects(const VulkanContext& context, VkCommandPool& pool,
                          VkCommandBuffer& commandBuffer, VkFence& fence) {
  const VkDevice device = context.device();
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets the buffer be reset on its own, which ComputeRecorder does at the start of each batch.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = context.computeFamily();
  checkVk(vkCreateCommandPool(device, &poolInfo, nullptr, &pool), "vkCreateCommandPool");
  // Pool creation stays outside the try, since its failure leaves nothing to destroy.
  try {
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    checkVk(vkAllocateCommandBuffers(device, &allocate, &commandBuffer), "vkAllocateCommandBuffers");
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    checkVk(vkCreateFence(device, &fenceInfo, nullptr, &fence), "vkCreateFence");
  } catch (...) {
    vkDestroyCommandPool(device, pool, nullptr);  // frees the command buffer with it
    // The handles are cleared so the caller is not left holding destroyed objects.
    pool = VK_NULL_HANDLE;
    commandBuffer = VK_NULL_HANDLE;
    throw;
  }
}

}  // namespace vesk::gs
