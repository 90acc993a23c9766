/*
 * Turns what Vulkan reports about physical devices into plain DeviceInfo records and picks a
 * device and its queues from them. queryDeviceInfo fills a record; chooseDevice drops candidates
 * without a fitting queue family or Vulkan 1.1 and ranks the rest by deviceScore; planQueues then
 * settles which family and queue index compute work gets. chooseDevice, deviceScore and planQueues
 * make no Vulkan calls, so they can be run on made-up candidates. No state is kept between calls.
 */
#include "gs/gpu/device_info.h"

#include "platform/error.h"
#include "gs/gpu/check_vk.h"

#include <algorithm>
#include <cstring>

namespace vesk::gs {
namespace {

// Patch 0, so that a >= comparison accepts each patch release of that minor version.
constexpr std::uint32_t kVulkan11 = VK_MAKE_API_VERSION(0, 1, 1, 0);
constexpr std::uint32_t kVulkan12 = VK_MAKE_API_VERSION(0, 1, 2, 0);

bool hasExtension(const std::vector<VkExtensionProperties>& extensions, const char* name) {
  return std::any_of(extensions.begin(), extensions.end(), [name](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

}  // namespace

std::string versionText(std::uint32_t apiVersion) {
  return std::to_string(VK_API_VERSION_MAJOR(apiVersion)) + "." +
         std::to_string(VK_API_VERSION_MINOR(apiVersion)) + "." +
         std::to_string(VK_API_VERSION_PATCH(apiVersion));
}

std::string DeviceInfo::describe() const {
  // The escapes are the UTF-8 bytes of the dash. The blank after the last one also ends the hex
  // escape, which would otherwise take in following hex digits.
  return name + " \xE2\x80\x94 Vulkan " + versionText(apiVersion) + ", " +
         std::to_string(vramBytes / 1048576) + " MB VRAM, subgroup " +
         std::to_string(subgroupSize) + ", float atomics " +
         (nativeFloatAtomics ? "native" : "emulated") + ", subgroup reduce " +
         (subgroupReduce ? "yes" : "no");
}

// Index order alone decides, not how specialised a family is: with 0 transfer, 1 graphics and
// compute, 2 compute, the answer is 1 whether or not graphics is asked for.
std::int32_t findQueueFamily(const std::vector<VkQueueFamilyProperties>& families, bool graphics) {
  for (std::size_t i = 0; i < families.size(); ++i) {
    const VkQueueFlags flags = families[i].queueFlags;
    if (families[i].queueCount == 0 || !(flags & VK_QUEUE_COMPUTE_BIT)) continue;
    if (graphics && !(flags & VK_QUEUE_GRAPHICS_BIT)) continue;
    return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::vector<VkQueueFamilyProperties> queueFamilies(VkPhysicalDevice device) {
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
  // The second call sets count to the number of entries it wrote, so entries beyond that are
  // dropped.
  families.resize(count);
  return families;
}

std::int32_t findQueueFamily(VkPhysicalDevice device, bool graphics) {
  return findQueueFamily(queueFamilies(device), graphics);
}

int deviceScore(const DeviceInfo& info) {
  int score = 1000;
  switch (info.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: score = 3000; break;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: score = 2000; break;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: score = 0; break;
    default: break;
  }
  // The cap keeps memory from lifting a device into the next type's band. A discrete GPU with 8
  // GiB gets 3000 + 512 = 3512, while an integrated one stops at 2999 however much memory it
  // reports.
  return score + static_cast<int>(std::min<std::uint64_t>(info.vramBytes / 16777216, 999));
}

std::size_t chooseDevice(const std::vector<DeviceCandidate>& devices, int index, bool graphics) {
  if (devices.empty()) throw Error("No Vulkan GPU found. Update the graphics driver.");
  // An explicit index skips the family and version checks of the loop below; planQueues still
  // throws when the device has no fitting family.
  if (index >= 0) {
    if (static_cast<std::size_t>(index) >= devices.size())
      throw Error("Vulkan device index out of range");
    return static_cast<std::size_t>(index);
  }
  // Below the lowest possible score, 0, so a CPU device without device-local memory can still win
  // when it is alone, and a negative value after the loop means that no device qualified.
  int bestScore = -1;
  std::size_t best = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (findQueueFamily(devices[i].families, graphics) < 0) continue;
    if (devices[i].info.apiVersion < kVulkan11) continue;
    const int score = deviceScore(devices[i].info);
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }
  if (bestScore < 0) throw Error("No Vulkan 1.1 GPU with a compute queue was found.");
  return best;
}

// Without presentation one queue does everything. With it, compute moves to a compute-only family
// if there is one, else to a second queue of the main family, else it shares queue 0. Example:
// family 0 with graphics and compute and 16 queues, family 2 with compute only, gives main 0 and
// compute family 2, index 0; without family 2 it gives two main queues and compute index 1.
QueuePlan planQueues(const std::vector<VkQueueFamilyProperties>& families, bool presentation) {
  const std::int32_t main = findQueueFamily(families, presentation);
  if (main < 0) throw Error("The selected GPU has no suitable queue family.");
  QueuePlan plan;
  plan.mainFamily = static_cast<std::uint32_t>(main);
  plan.computeFamily = plan.mainFamily;
  if (!presentation) return plan;
  for (std::size_t i = 0; i < families.size(); ++i) {
    const VkQueueFlags flags = families[i].queueFlags;
    if (families[i].queueCount > 0 && (flags & VK_QUEUE_COMPUTE_BIT) &&
        !(flags & VK_QUEUE_GRAPHICS_BIT)) {
      plan.computeFamily = static_cast<std::uint32_t>(i);
      plan.separateCompute = true;
      return plan;
    }
  }
  // With a single queue separateCompute stays false. Vulkan requires submissions to one queue to
  // be externally synchronised, so the two roles must then not submit at the same time.
  if (families[plan.mainFamily].queueCount >= 2) {
    plan.mainQueueCount = 2;
    plan.computeQueueIndex = 1;
    plan.separateCompute = true;
  }
  return plan;
}

std::vector<VkExtensionProperties> deviceExtensions(VkPhysicalDevice device) {
  std::uint32_t count = 0;
  checkVk(vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr),
          "vkEnumerateDeviceExtensionProperties");
  std::vector<VkExtensionProperties> extensions(count);
  VkResult result = vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
  // VK_INCOMPLETE means that the list grew between the two calls; the entries already written are
  // kept instead of treating it as a failure.
  if (result != VK_INCOMPLETE) checkVk(result, "vkEnumerateDeviceExtensionProperties");
  extensions.resize(count);
  return extensions;
}

DeviceInfo queryDeviceInfo(VkPhysicalDevice device, bool forceFallbacks) {
  const std::vector<VkExtensionProperties> extensions = deviceExtensions(device);

  VkPhysicalDeviceProperties basic{};
  // Asked for first because the API version decides which structures may be chained to the fuller
  // query below.
  vkGetPhysicalDeviceProperties(device, &basic);

  VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
  VkPhysicalDeviceMaintenance3Properties maintenance3{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
  VkPhysicalDeviceIDProperties ids{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  subgroup.pNext = &maintenance3;
  maintenance3.pNext = &ids;
  // Driver properties are core from Vulkan 1.2 and an extension before that. On other devices the
  // structure is left out of the chain and info.driver stays empty.
  const bool driverQuery =
      basic.apiVersion >= kVulkan12 || hasExtension(extensions, VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME);
  if (driverQuery) ids.pNext = &driver;
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &subgroup;
  vkGetPhysicalDeviceProperties2(device, &properties);
  const VkPhysicalDeviceProperties& p = properties.properties;

  DeviceInfo info;
  info.name = p.deviceName;
  info.vendorId = p.vendorID;
  info.apiVersion = p.apiVersion;
  info.deviceType = static_cast<std::uint32_t>(p.deviceType);
  info.maxStorageBufferRange = p.limits.maxStorageBufferRange;
  info.maxPushConstantsSize = p.limits.maxPushConstantsSize;
  info.maxWorkGroupCountX = p.limits.maxComputeWorkGroupCount[0];
  info.maxWorkGroupCountY = p.limits.maxComputeWorkGroupCount[1];
  info.subgroupSize = subgroup.subgroupSize;
  info.maxAllocationBytes =
      maintenance3.maxMemoryAllocationSize != 0 ? maintenance3.maxMemoryAllocationSize : 1073741824;
  if (driverQuery) info.driver = std::string(driver.driverName) + " " + driver.driverInfo;
  std::memcpy(info.luid.data(), ids.deviceLUID, info.luid.size());
  info.luidValid = ids.deviceLUIDValid == VK_TRUE;

  // All three operation groups must be present, and in the compute stage; a device with only some
  // of them counts as having no subgroup reduce.
  const VkSubgroupFeatureFlags needed =
      VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
  info.subgroupReduce = (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) &&
                        (subgroup.supportedOperations & needed) == needed;

  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(device, &memory);
  for (std::uint32_t h = 0; h < memory.memoryHeapCount; ++h)
    if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
      info.vramBytes = std::max<std::uint64_t>(info.vramBytes, memory.memoryHeaps[h].size);

  info.memoryBudget = hasExtension(extensions, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);

  // The feature structure may be chained only when the extension is listed. Listing it does not
  // promise 32-bit float add on buffers, so the feature bit itself is read.
  if (hasExtension(extensions, VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME)) {
    VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomics{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &atomics;
    vkGetPhysicalDeviceFeatures2(device, &features);
    info.nativeFloatAtomics = atomics.shaderBufferFloat32AtomicAdd == VK_TRUE;
  }

  // Comes last so that it overrides what was detected. Only the two capability flags change; the
  // rest of the record still describes the real device.
  if (forceFallbacks) {
    info.nativeFloatAtomics = false;
    info.subgroupReduce = false;
  }
  return info;
}

// Both arrays are indexed by heap and need at least memoryHeapCount entries. The two maxima are
// taken separately and may come from different heaps: usage 6 and 1 with budgets 7 and 8 gives 6
// and 8. Both results are 0 without a device-local heap.
void largestDeviceLocalBudget(const VkPhysicalDeviceMemoryProperties& memory,
                              const VkDeviceSize* heapUsage, const VkDeviceSize* heapBudget,
                              std::uint64_t& usedBytes, std::uint64_t& budgetBytes) {
  usedBytes = 0;
  budgetBytes = 0;
  for (std::uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
    if (!(memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    usedBytes = std::max<std::uint64_t>(usedBytes, heapUsage[h]);
    budgetBytes = std::max<std::uint64_t>(budgetBytes, heapBudget[h]);
  }
}

}  // namespace vesk::gs
