/*
 * Opens and closes the process's Vulkan instance, device and queues, and answers questions about
 * them. Construction moves from environment overrides to instance, optional debug messenger,
 * device choice, queue plan and extensions, then creates the logical device and picks the mutex
 * that guards compute submissions. An atomic flag admits one context at a time, and a
 * mutex-guarded pointer holds the shared one that openVulkanContext creates and closeVulkanContext
 * drops. A failure part way unwinds through destroy(), the same path the destructor takes.
 */
#include "gs/gpu/vulkan_context.h"

#include "platform/error.h"
#include "platform/environment.h"
#include "platform/vulkan_layers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vesk::gs {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr std::uint32_t kVulkan11 = VK_MAKE_API_VERSION(0, 1, 1, 0);

// Kept apart from the context flag: the environment is prepared once per process, while contexts
// and temporary instances may come and go.
std::once_flag gLoaderPrepared;
// True from the start of construction until teardown has finished. It is claimed with exchange(),
// so of two threads constructing at once just one goes on.
std::atomic<bool> gContextAlive{false};

bool instanceHasLayer(const char* name) {
  std::uint32_t count = 0;
  if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(count);
  // VK_INCOMPLETE is positive, so a list that grew between the two calls is still searched; error
  // codes are negative and end the search.
  if (vkEnumerateInstanceLayerProperties(&count, layers.data()) < 0) return false;
  // count now holds the number of entries written, which can be lower than the first call
  // announced.
  layers.resize(count);
  return std::any_of(layers.begin(), layers.end(),
                     [name](const VkLayerProperties& l) { return std::strcmp(l.layerName, name) == 0; });
}

bool instanceHasExtension(const char* name, const char* layer = nullptr) {
  std::uint32_t count = 0;
  if (vkEnumerateInstanceExtensionProperties(layer, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> extensions(count);
  if (vkEnumerateInstanceExtensionProperties(layer, &count, extensions.data()) < 0) return false;
  extensions.resize(count);
  return std::any_of(extensions.begin(), extensions.end(), [name](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

std::vector<VkPhysicalDevice> physicalDevices(VkInstance instance) {
  std::uint32_t count = 0;
  checkVk(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices");
  std::vector<VkPhysicalDevice> devices(count);
  if (count > 0) {
    VkResult result = vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // A device may appear between the two calls. VK_INCOMPLETE then means a shorter but usable
    // list, so it is kept away from checkVk.
    if (result != VK_INCOMPLETE) checkVk(result, "vkEnumeratePhysicalDevices");
  }
  devices.resize(count);
  return devices;
}

bool listsExtension(const std::vector<VkExtensionProperties>& extensions, const char* name) {
  return std::any_of(extensions.begin(), extensions.end(), [name](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

}  // namespace

// Null, or a value whose leading integer is 0, yields both variables; "1" yields an empty list, so
// prepareVulkanLoader then sets nothing.
std::vector<std::pair<std::string, std::string>> loaderEnvironment(const char* allowLayers) {
  if (allowLayers != nullptr && leadingInteger(allowLayers) != 0) return {};
  return {{"VK_LOADER_LAYERS_DISABLE", "~implicit~"}, {"DISABLE_VULKAN_OBS_CAPTURE", "1"}};
}

// createInstance calls this before vkCreateInstance because the loader reads these variables while
// it assembles its layers. call_once also holds concurrent callers back until the variables are
// set.
void prepareVulkanLoader() {
  std::call_once(gLoaderPrepared, [] {
    const std::optional<std::string> allow = environmentValue("VESK_ALLOW_VULKAN_LAYERS");
    for (const auto& [name, value] : loaderEnvironment(allow ? allow->c_str() : nullptr))
      setEnvironmentValue(name.c_str(), value);
  });
}

VkInstance createInstance(const std::vector<std::string>& extensions, bool validation,
                          bool& debugUtils) {
  prepareVulkanLoader();
  debugUtils = false;

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Quillane";
  app.applicationVersion = 0x401001;
  app.pEngineName = "vesk-gs";
  app.engineVersion = 0;
  app.apiVersion = kVulkan11;

  std::vector<const char*> names;
  // These pointers borrow from the caller's strings, which must stay unchanged until
  // vkCreateInstance returns.
  for (const std::string& e : extensions) names.push_back(e.c_str());
  std::vector<const char*> layers;
  if (validation) {
    // Extension and layer are looked up independently. Without the layer the run goes on with a
    // note on stderr, and debugUtils can still be true, so a messenger may exist without the
    // validation layer.
    if (instanceHasExtension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
      names.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
      debugUtils = true;
    }
    if (instanceHasLayer(kValidationLayer)) {
      layers.push_back(kValidationLayer);
    } else {
      std::fprintf(stderr, "validation requested but VK_LAYER_KHRONOS_validation is missing\n");
    }
  }

  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<std::uint32_t>(names.size());
  info.ppEnabledExtensionNames = names.data();
  info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  VkInstance instance = VK_NULL_HANDLE;
  checkVk(vkCreateInstance(&info, nullptr, &instance),
          "vkCreateInstance (is a Vulkan 1.1 driver installed?)");
  return instance;
}

std::vector<DeviceInfo> listDevices() {
  bool debugUtils = false;
  VkInstance instance = createInstance({}, false, debugUtils);
  std::vector<DeviceInfo> result;
  // The instance is a raw handle without an owner, so an exception from a query has to destroy it
  // by hand before it travels on.
  try {
    for (VkPhysicalDevice device : physicalDevices(instance))
      result.push_back(queryDeviceInfo(device, false));
  } catch (...) {
    vkDestroyInstance(instance, nullptr);
    throw;
  }
  vkDestroyInstance(instance, nullptr);
  return result;
}

std::vector<std::string> implicitVulkanLayers() {
  return layerManifestsIn(implicitLayerFolders());
}

// Vulkan calls this on the thread whose call triggered the message, hence the atomic counter. self
// is the pUserData set in the constructor. Returning VK_FALSE lets the triggering call proceed;
// VK_TRUE would ask for it to be aborted.
VKAPI_ATTR VkBool32 VKAPI_CALL VulkanContext::onDebugMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* self) {
  // Severity bits grow with importance (verbose 0x1, info 0x10, warning 0x100, error 0x1000), so
  // one comparison drops the first two.
  if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
  auto* context = static_cast<VulkanContext*>(self);
  context->validationMessages_.fetch_add(1);
  const char* message = data != nullptr && data->pMessage != nullptr ? data->pMessage : "";
  std::fprintf(stderr, "[vulkan] %s\n", message);
  // The file is opened for appending and closed again per message, so lines already written are
  // not left in a stdio buffer if the process dies.
  if (!context->validationLog_.empty()) {
    if (std::FILE* file = std::fopen(context->validationLog_.c_str(), "a")) {
      std::fprintf(file, "[vulkan] %s\n", message);
      std::fclose(file);
    }
  }
  return VK_FALSE;
}

VulkanContext::VulkanContext(const ContextOptions& options) {
  // The flag stays set on this throw because it belongs to the context already alive; this
  // object's destructor will not run to clear it.
  if (gContextAlive.exchange(true))
    throw std::logic_error("Only one Vulkan context may exist in a process.");
  try {
    // The environment can turn validation and fallbacks on but not off, whereas VESK_DEVICE
    // replaces the index from the options outright.
    const bool validation = options.validation || environmentFlag("VESK_VALIDATION");
    const bool forceFallbacks = options.forceFallbacks || environmentFlag("VESK_FORCE_FALLBACKS");
    int index = options.deviceIndex;
    if (std::optional<std::string> device = environmentValue("VESK_DEVICE"))
      index = leadingInteger(*device);
    // Stored before the messenger is created, because the callback reads it without a lock.
    validationLog_ = environmentValue("VESK_VALIDATION_LOG").value_or("");

    bool debugUtils = false;
    instance_ = createInstance(options.instanceExtensions, validation, debugUtils);
    if (debugUtils) {
      auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
      if (create != nullptr) {
        VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        info.pfnUserCallback = &VulkanContext::onDebugMessage;
        info.pUserData = this;
        // Message output is optional: a failed creation leaves a null handle, which destroy()
        // skips, and construction goes on.
        if (create(instance_, &info, nullptr, &debugMessenger_) != VK_SUCCESS)
          debugMessenger_ = VK_NULL_HANDLE;
      }
    }

    const std::vector<VkPhysicalDevice> devices = physicalDevices(instance_);
    std::vector<DeviceCandidate> candidates;
    // candidates keeps the order of devices, so the chosen index is valid for both. The info
    // gathered here later decides which device extensions are enabled.
    for (VkPhysicalDevice device : devices)
      candidates.push_back({queryDeviceInfo(device, forceFallbacks), queueFamilies(device)});
    const std::size_t chosen = chooseDevice(candidates, index, options.presentation);
    physicalDevice_ = devices[chosen];
    const QueuePlan plan = planQueues(candidates[chosen].families, options.presentation);
    mainFamily_ = plan.mainFamily;
    computeFamily_ = plan.computeFamily;
    info_ = candidates[chosen].info;
    vkGetPhysicalDeviceMemoryProperties(physicalDevice_, &memoryProperties_);

    const std::vector<VkExtensionProperties> available = deviceExtensions(physicalDevice_);
    if (options.presentation) enabledExtensions_.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (info_.memoryBudget) enabledExtensions_.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    // The Vulkan specification requires this extension to be enabled whenever a device lists it.
    if (listsExtension(available, "VK_KHR_portability_subset"))
      enabledExtensions_.push_back("VK_KHR_portability_subset");
    if (info_.nativeFloatAtomics) enabledExtensions_.push_back(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    // Taken after the last push_back: growth of enabledExtensions_ could move the strings and
    // leave these pointers dangling.
    std::vector<const char*> extensionNames;
    for (const std::string& e : enabledExtensions_) extensionNames.push_back(e.c_str());

    // Lives in this scope because pNext refers to it until vkCreateDevice returns. It is chained
    // under the same condition that enables its extension.
    VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomics{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT};
    atomics.shaderBufferFloat32AtomicAdd = VK_TRUE;

    // Both queue descriptions point here; two entries cover a mainQueueCount of up to 2.
    const float priorities[2] = {1.0f, 1.0f};
    std::vector<VkDeviceQueueCreateInfo> queues;
    VkDeviceQueueCreateInfo mainQueue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    mainQueue.queueFamilyIndex = mainFamily_;
    mainQueue.queueCount = plan.mainQueueCount;
    mainQueue.pQueuePriorities = priorities;
    queues.push_back(mainQueue);
    // The create info describes each family once, so a compute queue from the main family has to
    // be counted in mainQueueCount instead.
    if (computeFamily_ != mainFamily_) {
      VkDeviceQueueCreateInfo computeQueue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
      computeQueue.queueFamilyIndex = computeFamily_;
      computeQueue.queueCount = 1;
      computeQueue.pQueuePriorities = priorities;
      queues.push_back(computeQueue);
    }

    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    if (info_.nativeFloatAtomics) info.pNext = &atomics;
    info.queueCreateInfoCount = static_cast<std::uint32_t>(queues.size());
    info.pQueueCreateInfos = queues.data();
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensionNames.size());
    info.ppEnabledExtensionNames = extensionNames.data();
    checkVk(vkCreateDevice(physicalDevice_, &info, nullptr, &device_), "vkCreateDevice");

    vkGetDeviceQueue(device_, mainFamily_, 0, &mainQueue_);
    vkGetDeviceQueue(device_, computeFamily_, plan.computeQueueIndex, &computeQueue_);
    // Vulkan demands that access to a queue be synchronised by the application. If compute and
    // main use the same queue they must therefore share one mutex.
    computeMutex_ = plan.separateCompute ? &separateComputeMutex_ : &mainQueueMutex_;
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the handles made so far are
    // released here. Clearing the flag afterwards lets a later attempt succeed.
    destroy();
    gContextAlive.store(false);
    throw;
  }
}

// Also works on a half-built context, since null handles are skipped. Device and messenger go
// before the instance they were made from, and the messenger's destroy function is looked up while
// the instance still exists. Resetting each handle makes a repeated call harmless.
void VulkanContext::destroy() {
  if (device_ != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(device_);
    vkDestroyDevice(device_, nullptr);
    device_ = VK_NULL_HANDLE;
  }
  if (debugMessenger_ != VK_NULL_HANDLE) {
    auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroyMessenger != nullptr) destroyMessenger(instance_, debugMessenger_, nullptr);
    debugMessenger_ = VK_NULL_HANDLE;
  }
  if (instance_ != VK_NULL_HANDLE) {
    vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
  }
}

VulkanContext::~VulkanContext() {
  destroy();
  // Cleared last, so no new context can start while this one is being torn down.
  gContextAlive.store(false);
}

// Bit i of typeBits admits type i: 0b0110 admits types 1 and 2. If both have the required flags
// but only type 2 has the preferred ones, the first pass returns 2; if neither has them, the
// second pass returns 1.
std::uint32_t VulkanContext::findMemoryType(std::uint32_t typeBits, std::uint32_t required,
                                            std::uint32_t preferred) const {
  const std::uint32_t both = required | preferred;
  for (std::uint32_t i = 0; i < memoryProperties_.memoryTypeCount; ++i)
    if ((typeBits & (1u << i)) && (memoryProperties_.memoryTypes[i].propertyFlags & both) == both)
      return i;
  for (std::uint32_t i = 0; i < memoryProperties_.memoryTypeCount; ++i)
    if ((typeBits & (1u << i)) &&
        (memoryProperties_.memoryTypes[i].propertyFlags & required) == required)
      return i;
  throw Error("No suitable Vulkan memory type");
}

void VulkanContext::memoryBudget(std::uint64_t& usedBytes, std::uint64_t& budgetBytes) const {
  usedBytes = 0;
  budgetBytes = 0;
  if (!info_.memoryBudget) return;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  VkPhysicalDeviceMemoryProperties2 memory{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
  // The driver fills the chained structure during the same call; its usage and budget arrays are
  // indexed by heap, like memoryHeaps.
  memory.pNext = &budget;
  vkGetPhysicalDeviceMemoryProperties2(physicalDevice_, &memory);
  largestDeviceLocalBudget(memory.memoryProperties, budget.heapUsage, budget.heapBudget, usedBytes,
                           budgetBytes);
}

// With a 4 GiB allocation limit and a 2 GiB storage range the result is 2 GiB; with a range of 0
// it stays 4 GiB.
std::uint64_t VulkanContext::maxBufferBytes() const {
  std::uint64_t limit = info_.maxAllocationBytes;
  if (info_.maxStorageBufferRange != 0) limit = std::min<std::uint64_t>(limit, info_.maxStorageBufferRange);
  return limit;
}

// Returns once the batch is queued, not once it has run; the fence, if one is given, signals
// completion.
void VulkanContext::submitCompute(const VkSubmitInfo& submit, VkFence fence) const {
  std::lock_guard lock(computeMutex());
  checkVk(vkQueueSubmit(computeQueue_, 1, &submit, fence), "vkQueueSubmit");
}

void VulkanContext::waitIdle() const {
  std::unique_lock mainLock(mainQueueMutex_);
  std::unique_lock<std::mutex> computeLock;
  // When compute shares the main queue both names mean one mutex, and locking a std::mutex twice
  // on a thread is undefined behaviour, so computeLock then stays empty.
  if (computeMutex_ != &mainQueueMutex_) computeLock = std::unique_lock(*computeMutex_);
  checkVk(vkDeviceWaitIdle(device_), "vkDeviceWaitIdle");
}

namespace {
std::mutex gSharedMutex;
std::unique_ptr<VulkanContext> gShared;
}  // namespace

// If construction throws, gShared stays empty and the next call tries again with its own options.
// The lock covers the lookup, not later use of the returned reference.
VulkanContext& openVulkanContext(const ContextOptions& options) {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) gShared = std::make_unique<VulkanContext>(options);
  return *gShared;
}

VulkanContext& vulkanContext() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) throw std::logic_error("The Vulkan context is used before it was opened.");
  return *gShared;
}

// Does nothing when no context is open. References handed out earlier dangle afterwards, and a
// later openVulkanContext builds a new context.
void closeVulkanContext() {
  std::lock_guard lock(gSharedMutex);
  gShared.reset();
}

}  // namespace vesk::gs
