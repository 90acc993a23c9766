#pragma once

#include "gs/gpu/check_vk.h"
#include "gs/gpu/device_info.h"

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::gs {

// What a creator of the context asks for.
struct ContextOptions {
  std::vector<std::string> instanceExtensions;  // e.g. the window library's surface extensions
  bool presentation = false;  // main family needs graphics; adds VK_KHR_swapchain; seeks a compute queue
  int deviceIndex = -1;       // index into listDevices(); -1 chooses automatically
  bool validation = false;    // Khronos validation layer and debug messenger (VESK_VALIDATION also)
  bool forceFallbacks = false;  // as if without float atomics and subgroups (VESK_FORCE_FALLBACKS also)
};

// Keeps implicit layers of other software (overlays, capture tools) out of the process unless
// VESK_ALLOW_VULKAN_LAYERS is a non-zero integer. Call it first thing in main, before any thread
// starts; only the first call changes the environment.
void prepareVulkanLoader();

// The variables prepareVulkanLoader sets, given the value of VESK_ALLOW_VULKAN_LAYERS.
std::vector<std::pair<std::string, std::string>> loaderEnvironment(const char* allowLayers);

// Instance with the given extensions; with validation adds the Khronos layer and
// VK_EXT_debug_utils when the loader has them (debugUtils tells whether it was enabled).
VkInstance createInstance(const std::vector<std::string>& extensions, bool validation,
                          bool& debugUtils);

// Every physical device in the driver's order (fallbacks not forced), from a temporary instance.
std::vector<DeviceInfo> listDevices();

// The implicit-layer manifests installed on this machine (paths), in the loader's search order.
std::vector<std::string> implicitVulkanLayers();

// The one Vulkan instance, device and pair of queues of a process. Its fields do not change
// after construction; every submission to the compute queue holds computeMutex() for the submit
// call only. Neither copied nor moved; destroyed after every object made from it.
class VulkanContext {
 public:
  explicit VulkanContext(const ContextOptions& options);
  ~VulkanContext();  // waits for the device, then device, messenger, instance
  VulkanContext(const VulkanContext&) = delete;
  VulkanContext& operator=(const VulkanContext&) = delete;

  VkInstance instance() const { return instance_; }
  VkDebugUtilsMessengerEXT debugMessenger() const { return debugMessenger_; }
  VkPhysicalDevice physicalDevice() const { return physicalDevice_; }
  VkDevice device() const { return device_; }
  VkQueue computeQueue() const { return computeQueue_; }
  std::uint32_t computeFamily() const { return computeFamily_; }
  VkQueue mainQueue() const { return mainQueue_; }
  std::uint32_t mainFamily() const { return mainFamily_; }
  const DeviceInfo& info() const { return info_; }
  const VkPhysicalDeviceMemoryProperties& memoryProperties() const { return memoryProperties_; }
  std::mutex& mainQueueMutex() const { return mainQueueMutex_; }
  // The mutex of the compute queue: its own when the queue is separate, else mainQueueMutex().
  std::mutex& computeMutex() const { return *computeMutex_; }
  bool separateComputeQueue() const { return computeMutex_ == &separateComputeMutex_; }
  const std::vector<std::string>& enabledDeviceExtensions() const { return enabledExtensions_; }

  // First memory type (by index) in typeBits with required and preferred flags, else the first
  // with the required ones; throws "No suitable Vulkan memory type".
  std::uint32_t findMemoryType(std::uint32_t typeBits, std::uint32_t required,
                               std::uint32_t preferred) const;

  // Largest usage and budget over device-local heaps; both 0 without VK_EXT_memory_budget.
  void memoryBudget(std::uint64_t& usedBytes, std::uint64_t& budgetBytes) const;

  // The largest buffer the device takes in one piece: the single-allocation limit, lowered to
  // the storage binding range when that is smaller and not 0.
  std::uint64_t maxBufferBytes() const;

  // Submits one batch to the compute queue, holding computeMutex() for the call only.
  void submitCompute(const VkSubmitInfo& submit, VkFence fence) const;

  // Waits until the device is idle, holding both queue mutexes (main first).
  void waitIdle() const;

  // Warning and error messages the debug messenger has received (validation runs only).
  std::uint64_t validationMessageCount() const { return validationMessages_.load(); }

 private:
  static VKAPI_ATTR VkBool32 VKAPI_CALL onDebugMessage(
      VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
      const VkDebugUtilsMessengerCallbackDataEXT* data, void* self);
  void destroy();

  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT debugMessenger_ = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue computeQueue_ = VK_NULL_HANDLE;
  std::uint32_t computeFamily_ = 0;
  VkQueue mainQueue_ = VK_NULL_HANDLE;
  std::uint32_t mainFamily_ = 0;
  DeviceInfo info_;
  VkPhysicalDeviceMemoryProperties memoryProperties_{};
  mutable std::mutex mainQueueMutex_;
  mutable std::mutex separateComputeMutex_;
  std::mutex* computeMutex_ = &mainQueueMutex_;
  std::vector<std::string> enabledExtensions_;
  std::string validationLog_;  // VESK_VALIDATION_LOG, read once at construction
  std::atomic<std::uint64_t> validationMessages_{0};
};

// The process's shared context. openVulkanContext creates it on the first call (later calls
// return the same one; their options are not applied); vulkanContext() returns it once open
// and throws before. closeVulkanContext destroys it: call it at program end, after its users.
VulkanContext& openVulkanContext(const ContextOptions& options = {});
VulkanContext& vulkanContext();
void closeVulkanContext();

}  // namespace vesk::gs
