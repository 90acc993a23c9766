/*
 * Turns the outcome of the interface's Vulkan calls and fence waits into a plain return or an
 * exception, so callers can tell a wait worth retrying from a lost device.
 */
#include "ui/gpu_wait.h"

#include "gs/gpu/check_vk.h"
#include "platform/environment.h"

#include <filesystem>

namespace vesk::ui {
namespace {

constexpr std::uint64_t kLimit = 10'000'000'000ull;  // ns

bool stalledForTest() {
  // Read once, at the first wait that succeeds; whether the file exists is asked again each time.
  static const std::string file = environmentValue("VESK_TEST_GPU_STALL_FILE").value_or("");
  if (file.empty()) return false;
  std::error_code ignored;
  return std::filesystem::exists(file, ignored);
}

}  // namespace

std::uint64_t gpuWaitLimit() { return kLimit; }

void checkGpu(VkResult result, const std::string& call) {
  if (result == VK_ERROR_DEVICE_LOST) throw DeviceLost(gs::vkFailureText(result, call));
  gs::checkVk(result, call);
}

void waitForFence(VkDevice device, VkFence fence, const std::string& what) {
  const VkResult waited = vkWaitForFences(device, 1, &fence, VK_TRUE, kLimit);
  // The test file counts only after a success, so a real failure still reaches checkGpu.
  if (waited == VK_TIMEOUT || (waited == VK_SUCCESS && stalledForTest()))
    throw GpuWaitTimedOut("The GPU did not finish " + what + " within 10 s.");
  checkGpu(waited, "vkWaitForFences");
}

}  // namespace vesk::ui
