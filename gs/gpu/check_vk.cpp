/*
 * Turns a Vulkan result into an exception whose text carries the call and the numeric code. Out of
 * device memory from vkAllocateMemory reads "vkAllocateMemory failed (VkResult -2): out of GPU
 * memory".
 */
#include "gs/gpu/check_vk.h"

#include "platform/error.h"

namespace vesk::gs {

std::string vkFailureText(VkResult result, const std::string& call) {
  std::string text = call + " failed (VkResult " + std::to_string(static_cast<int>(result)) + ")";
  switch (result) {
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: text += ": out of GPU memory"; break;
    case VK_ERROR_OUT_OF_HOST_MEMORY: text += ": out of host memory"; break;
    case VK_ERROR_DEVICE_LOST: text += ": the GPU device was lost (driver reset or hang)"; break;
    // Other codes keep the number alone.
    default: break;
  }
  return text;
}

void checkVk(VkResult result, const std::string& call) {
  if (result == VK_SUCCESS) return;
  throw Error(vkFailureText(result, call));
}

}  // namespace vesk::gs
