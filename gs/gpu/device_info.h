#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::gs {

// What the system knows of one physical device. The two capability flags choose kernel
// variants; forced fallbacks clear them.
struct DeviceInfo {
  std::string name;
  std::string driver;  // driver name, a blank, driver info; empty without the query
  std::array<std::uint8_t, 8> luid{};
  bool luidValid = false;
  std::uint32_t vendorId = 0;
  std::uint32_t apiVersion = 0;  // packed: major bits 22-28, minor 12-21, patch 0-11
  std::uint32_t deviceType = 0;  // VkPhysicalDeviceType: 0 other, 1 integrated, 2 discrete, 3 virtual, 4 CPU
  std::uint64_t vramBytes = 0;   // largest device-local heap
  std::uint64_t maxAllocationBytes = 1073741824;  // 1 GiB when the device reports 0
  std::uint32_t maxStorageBufferRange = 0;        // bytes one storage binding may cover; 0: no limit
  std::uint32_t subgroupSize = 0;
  std::uint32_t maxPushConstantsSize = 128;
  std::uint32_t maxWorkGroupCountX = 65535;
  std::uint32_t maxWorkGroupCountY = 65535;
  bool nativeFloatAtomics = false;  // shaderBufferFloat32AtomicAdd
  bool subgroupReduce = false;      // compute stage has basic, vote and arithmetic operations
  bool memoryBudget = false;        // lists VK_EXT_memory_budget

  // "<name> — Vulkan 1.3.230, 2048 MB VRAM, subgroup 8, float atomics native, subgroup reduce yes"
  std::string describe() const;
};

// One physical device as the choice sees it: its description and its queue families.
struct DeviceCandidate {
  DeviceInfo info;
  std::vector<VkQueueFamilyProperties> families;
};

// The first family (lowest index) with compute and, when asked, graphics; -1 when none.
std::int32_t findQueueFamily(const std::vector<VkQueueFamilyProperties>& families, bool graphics);
std::int32_t findQueueFamily(VkPhysicalDevice device, bool graphics);

// Automatic-choice score: 3000 discrete, 2000 integrated, 0 CPU, 1000 other, plus the memory
// in 16 MiB units up to 999.
int deviceScore(const DeviceInfo& info);

// The index of the device to use. index >= 0 takes that device (throwing when out of range);
// below 0 the best-scoring device with a suitable family and Vulkan 1.1 wins, the first
// enumerated on a tie. Throws the user's sentence when there is no choice.
std::size_t chooseDevice(const std::vector<DeviceCandidate>& devices, int index, bool graphics);

// Which queues a device gets: the main family (one or two queues) and the compute queue.
struct QueuePlan {
  std::uint32_t mainFamily = 0;
  std::uint32_t mainQueueCount = 1;
  std::uint32_t computeFamily = 0;
  std::uint32_t computeQueueIndex = 0;  // within computeFamily
  bool separateCompute = false;         // the compute queue is not the main queue
};

// Throws "The selected GPU has no suitable queue family." when no family fits.
QueuePlan planQueues(const std::vector<VkQueueFamilyProperties>& families, bool presentation);

// The device's queue families in index order.
std::vector<VkQueueFamilyProperties> queueFamilies(VkPhysicalDevice device);

// The device's extension properties.
std::vector<VkExtensionProperties> deviceExtensions(VkPhysicalDevice device);

// Describes one physical device; with forceFallbacks both capability flags read false.
DeviceInfo queryDeviceInfo(VkPhysicalDevice device, bool forceFallbacks);

// Over the device-local heaps, the largest usage and the largest budget (not sums).
void largestDeviceLocalBudget(const VkPhysicalDeviceMemoryProperties& memory,
                              const VkDeviceSize* heapUsage, const VkDeviceSize* heapBudget,
                              std::uint64_t& usedBytes, std::uint64_t& budgetBytes);

// Packed Vulkan version as "major.minor.patch".
std::string versionText(std::uint32_t apiVersion);

}  // namespace vesk::gs
