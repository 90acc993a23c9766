#pragma once

#include <vulkan/vulkan.h>

#include <string>

namespace vesk::gs {

// Returns on VK_SUCCESS; any other result, status codes included, throws a runtime error that
// names the call: "<call> failed (VkResult <n>)" with a reason for lost memory or device.
void checkVk(VkResult result, const std::string& call);

// The text checkVk throws for a failed result.
std::string vkFailureText(VkResult result, const std::string& call);

}  // namespace vesk::gs
