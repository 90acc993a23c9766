/*
 * Checks the Vulkan start-up code in two layers. The plain decisions (error text, loader
 * variables, device score and choice, queue plan, memory budget) run on hand-made structs and
 * tables and need no GPU; the VulkanContext tests work on a real device. Those share one
 * process-wide context, which openVulkanContext makes or returns and closeVulkanContext drops. A
 * test that needs other options, or a start that fails, closes it first, because a second context
 * cannot exist beside a live one. The test that forces fallbacks also closes it at the end, so
 * that its options do not leak into later tests.
 */
#include "gs/gpu/vulkan_context.h"

#include "gpu_test_fixture.h"
#include "gs/gpu/kernel_registry.h"
#include "platform/environment.h"
#include "platform/vulkan_layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::gs {
namespace {

using ::testing::HasSubstr;

// thrownText gives the text of the exception, or a fixed marker if none came. VK_TIMEOUT is
// positive, so Vulkan counts it as a status and not an error, yet checkVk must throw for it too. A
// code without an explanation of its own, such as -3, ends after the number.
TEST(CheckVk, NamesTheCallAndTheReason) {
  struct Case { VkResult result; const char* text; };
  for (const Case& c : {
           Case{VK_SUCCESS, "(nothing thrown)"},
           Case{VK_TIMEOUT, "vkWaitForFences failed (VkResult 2)"},
           Case{VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkWaitForFences failed (VkResult -2): out of GPU memory"},
           Case{VK_ERROR_OUT_OF_HOST_MEMORY, "vkWaitForFences failed (VkResult -1): out of host memory"},
           Case{VK_ERROR_DEVICE_LOST,
                "vkWaitForFences failed (VkResult -4): the GPU device was lost (driver reset or hang)"},
           Case{VK_ERROR_INITIALIZATION_FAILED, "vkWaitForFences failed (VkResult -3)"}}) {
    EXPECT_EQ(thrownText([&] { checkVk(c.result, "vkWaitForFences"); }), c.text);
  }
}

// The table fits a leading-integer reading of the variable: "yes" counts as 0 and keeps the layers
// out, while "-1" is not zero and lets them in. When layers are allowed, the list of variables to
// set is empty.
TEST(LoaderEnvironment, KeepsImplicitLayersOutUnlessAllowed) {
  const std::vector<std::pair<std::string, std::string>> keptOut = {
      {"VK_LOADER_LAYERS_DISABLE", "~implicit~"}, {"DISABLE_VULKAN_OBS_CAPTURE", "1"}};
  struct Case { const char* allow; bool allowed; };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false},
                        Case{"yes", false}, Case{"1", true}, Case{"2", true}, Case{"-1", true}}) {
    SCOPED_TRACE(c.allow ? c.allow : "(unset)");
    EXPECT_EQ(loaderEnvironment(c.allow), c.allowed ? decltype(keptOut){} : keptOut);
  }
  // From here on the test looks at the real process environment, where the kept-out values are
  // expected only if the run itself does not allow layers.
  if (environmentFlag("VESK_ALLOW_VULKAN_LAYERS")) return;
  prepareVulkanLoader();
  EXPECT_EQ(environmentValue("VK_LOADER_LAYERS_DISABLE"), "~implicit~");
  EXPECT_EQ(environmentValue("DISABLE_VULKAN_OBS_CAPTURE"), "1");
}

// Leading blanks are skipped and trailing text is ignored, so " 7x" gives 7, and text without
// digits gives 0. A value too large for int stops at the nearest limit and does not wrap.
TEST(LeadingInteger, ReadsLikeAtoi) {
  struct Case { const char* text; int value; };
  // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int, and the
  // minus sign is applied only after the literal has its type.
  for (const Case& c : {Case{"3", 3}, Case{"-1", -1}, Case{"abc", 0}, Case{"", 0}, Case{" 7x", 7},
                        Case{"99999999999", 2147483647}, Case{"-99999999999", -2147483647 - 1}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leadingInteger(c.text), c.value);
  }
}

// Sets the four fields that score and choice depend on in these tests; the others keep
// DeviceInfo's defaults. The version defaults to 1.3, so a test has to ask for a device that is
// too old.
DeviceInfo fakeDevice(const char* name, std::uint32_t type, std::uint64_t vram,
                      std::uint32_t api = VK_MAKE_API_VERSION(0, 1, 3, 0)) {
  DeviceInfo info;
  info.name = name;
  info.deviceType = type;
  info.vramBytes = vram;
  info.apiVersion = api;
  return info;
}

// The empty braces zero the remaining fields, so two families differ only in flags and queue
// count.
VkQueueFamilyProperties family(VkQueueFlags flags, std::uint32_t count = 1) {
  VkQueueFamilyProperties f{};
  f.queueFlags = flags;
  f.queueCount = count;
  return f;
}

constexpr VkQueueFlags kAll = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
// Lacks the graphics bit, so such a family can do compute work but cannot be the main family for a
// window.
constexpr VkQueueFlags kCompute = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
constexpr std::uint64_t kGiB = 1073741824;

// The scores fit a base per type plus one point per 16 MiB, capped at 999, so memory cannot lift a
// device above a better type. The CPU gets 2048 / 16 = 128 on a base of 0; 24 GiB would give 1536
// and stops at 999 on a base of 3000; 15 MiB adds nothing to the virtual GPU's 1000.
TEST(DeviceChoice, ScoresTypeThenMemory) {
  EXPECT_EQ(deviceScore(fakeDevice("d", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 24 * kGiB)), 3999);
  EXPECT_EQ(deviceScore(fakeDevice("i", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 64 * kGiB)), 2999);
  EXPECT_EQ(deviceScore(fakeDevice("c", VK_PHYSICAL_DEVICE_TYPE_CPU, 2 * kGiB)), 128);
  EXPECT_EQ(deviceScore(fakeDevice("v", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, 15 * 1048576)), 1000);
}

TEST(DeviceChoice, PicksTheBestUsableDevice) {
  const auto cpu = DeviceCandidate{fakeDevice("cpu", VK_PHYSICAL_DEVICE_TYPE_CPU, 2 * kGiB), {family(kAll)}};
  const auto igpu = DeviceCandidate{fakeDevice("igpu", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 64 * kGiB), {family(kAll)}};
  const auto dgpu = DeviceCandidate{fakeDevice("dgpu", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 24 * kGiB), {family(kAll)}};
  // By type and memory it would score 3000 + 512, far above the CPU, so only its version can make
  // the automatic choice pass it over.
  const auto old = DeviceCandidate{
      fakeDevice("old", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * kGiB, VK_MAKE_API_VERSION(0, 1, 0, 0)),
      {family(kAll)}};
  const auto computeOnly = DeviceCandidate{
      fakeDevice("compute", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * kGiB), {family(kCompute)}};
  struct Case {
    const char* what;
    std::vector<DeviceCandidate> devices;
    // -1 leaves the choice to the score; an index from 0 up names the device directly and skips
    // the version test.
    int index;
    bool graphics;
    std::size_t chosen;
  };
  const Case cases[] = {
      {"discrete beats integrated", {cpu, igpu, dgpu}, -1, false, 2},
      {"first of two equals", {dgpu, dgpu}, -1, false, 0},
      {"Vulkan 1.0 skipped automatically", {old, cpu}, -1, false, 1},
      {"Vulkan 1.0 taken by index", {old, cpu}, 0, false, 0},
      {"graphics needed skips compute-only", {computeOnly, cpu}, -1, true, 1},
      {"compute-only fine without window", {computeOnly, cpu}, -1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chooseDevice(c.devices, c.index, c.graphics), c.chosen);
  }
  // Three ways to fail: an empty list, index 2 in a list of two, and a list in which each device
  // misses one demand, the old one the version and the compute-only one the graphics queue.
  EXPECT_EQ(thrownText([&] { chooseDevice({}, -1, false); }),
            "No Vulkan GPU found. Update the graphics driver.");
  EXPECT_EQ(thrownText([&] { chooseDevice({cpu, igpu}, 2, false); }), "Vulkan device index out of range");
  EXPECT_EQ(thrownText([&] { chooseDevice({old, computeOnly}, -1, true); }),
            "No Vulkan 1.1 GPU with a compute queue was found.");
}

// Without a window, compute stays on the main queue even if another family exists. With one, a
// different compute family comes first: 16 main queues beside a compute family still give one main
// queue and queue 0 of family 1. Failing that, the main family is asked for a second queue, index
// 1, and with a single queue the two share it.
TEST(QueuePlan, SeeksASeparateComputeQueueOnlyForAWindow) {
  struct Case {
    const char* what;
    std::vector<VkQueueFamilyProperties> families;
    bool presentation;
    QueuePlan plan;  // mainFamily, mainQueueCount, computeFamily, computeQueueIndex, separate
  };
  const Case cases[] = {
      {"one family, one queue, window", {family(kAll)}, true, {0, 1, 0, 0, false}},
      {"one family, two queues, window", {family(kAll, 2)}, true, {0, 2, 0, 1, true}},
      {"compute family, window", {family(kAll, 16), family(kCompute, 2)}, true, {0, 1, 1, 0, true}},
      {"compute family, no window", {family(kAll, 16), family(kCompute, 2)}, false, {0, 1, 0, 0, false}},
      {"compute family first, no window", {family(kCompute), family(kAll)}, false, {0, 1, 0, 0, false}},
      {"compute family first, window", {family(kCompute), family(kAll)}, true, {1, 1, 0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QueuePlan plan = planQueues(c.families, c.presentation);
    EXPECT_EQ(plan.mainFamily, c.plan.mainFamily);
    EXPECT_EQ(plan.mainQueueCount, c.plan.mainQueueCount);
    EXPECT_EQ(plan.computeFamily, c.plan.computeFamily);
    EXPECT_EQ(plan.computeQueueIndex, c.plan.computeQueueIndex);
    EXPECT_EQ(plan.separateCompute, c.plan.separateCompute);
  }
  // The only family has no graphics bit, so a window has no main family and planning must throw.
  EXPECT_EQ(thrownText([] { planQueues({family(kCompute)}, true); }),
            "The selected GPU has no suitable queue family.");
}

// Both results must come from the same heap, the largest device-local one. The total is that
// heap's budget of 7 GiB and not its size of 8 GiB.
TEST(MemoryBudget, TakesTheLargestDeviceLocalHeap) {
  VkPhysicalDeviceMemoryProperties memory{};
  memory.memoryHeapCount = 3;
  memory.memoryHeaps[0] = {8 * kGiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  memory.memoryHeaps[1] = {32 * kGiB, 0};  // system memory: not counted
  memory.memoryHeaps[2] = {kGiB / 4, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  const VkDeviceSize usage[3] = {3 * kGiB, 20 * kGiB, 200};
  const VkDeviceSize budget[3] = {7 * kGiB, 30 * kGiB, kGiB / 4};
  std::uint64_t used = 1, total = 1;
  largestDeviceLocalBudget(memory, usage, budget, used, total);
  EXPECT_EQ(used, 3 * kGiB);
  EXPECT_EQ(total, 7 * kGiB);
}

// 24 GiB prints as 24576 MB, so an MB here is 1048576 bytes. The three version parts are unpacked
// from apiVersion.
TEST(DeviceInfo, DescribesOneLine) {
  DeviceInfo info = fakeDevice("Big GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 24 * kGiB,
                               VK_MAKE_API_VERSION(0, 1, 3, 277));
  info.subgroupSize = 32;
  info.nativeFloatAtomics = true;
  info.subgroupReduce = true;
  EXPECT_EQ(info.describe(),
            "Big GPU \xE2\x80\x94 Vulkan 1.3.277, 24576 MB VRAM, subgroup 32, float atomics native, "
            "subgroup reduce yes");
  info.nativeFloatAtomics = false;
  info.subgroupReduce = false;
  EXPECT_THAT(info.describe(), HasSubstr("float atomics emulated, subgroup reduce no"));
}

// Folders keep the order they were given in, and names are sorted inside each: alpha comes before
// zeta although zeta is written first. A folder that does not exist is passed over without an
// error.
TEST(ImplicitLayers, ListsManifestsFolderByFolder) {
  const std::filesystem::path root = std::filesystem::path(testing::TempDir()) / "layer_folders";
  // Files left by an earlier run would turn up in the list, so the tree is built from nothing.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_directories(root / "b" / "sub.json");  // a folder, not a manifest
  for (const char* file : {"a/zeta.json", "a/alpha.json", "a/notes.txt", "b/overlay.json"})
    std::ofstream(root / file) << "{}";
  const std::vector<std::string> found =
      layerManifestsIn({root / "a", root / "missing", root / "b"});
  EXPECT_EQ(found, (std::vector<std::string>{(root / "a/alpha.json").string(),
                                             (root / "a/zeta.json").string(),
                                             (root / "b/overlay.json").string()}));
}

TEST(ImplicitLayers, SearchesTheLoaderFoldersOnce) {
  const std::vector<std::filesystem::path> folders = implicitLayerFolders();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), std::filesystem::path("/etc/vulkan/implicit_layer.d")), 1);
  for (const auto& folder : folders) EXPECT_EQ(std::count(folders.begin(), folders.end(), folder), 1) << folder;
}

TEST(VulkanContext, DescribesTheDevice) {
  VulkanContext& context = openVulkanContext();
  const DeviceInfo& info = context.info();
  EXPECT_GE(info.apiVersion, VK_MAKE_API_VERSION(0, 1, 1, 0));
  EXPECT_GT(info.subgroupSize, 0u);
  // 128 bytes is the push constant size that every Vulkan device has to offer.
  EXPECT_GE(info.maxPushConstantsSize, 128u);
  EXPECT_GT(info.maxStorageBufferRange, 0u);
  EXPECT_GT(info.maxAllocationBytes, 0u);
  EXPECT_THAT(info.describe(), HasSubstr(info.name + " \xE2\x80\x94 Vulkan "));
  // Without a window the compute work shares the main queue and its mutex.
  EXPECT_FALSE(context.separateComputeQueue());
  EXPECT_EQ(&context.computeMutex(), &context.mainQueueMutex());
  EXPECT_EQ(context.computeQueue(), context.mainQueue());
  // The extension must be enabled exactly when info reports native atomics. Requiring a count of 1
  // also catches a name that was added twice.
  const bool atomicsEnabled =
      std::ranges::count(context.enabledDeviceExtensions(), std::string("VK_EXT_shader_atomic_float")) == 1;
  EXPECT_EQ(atomicsEnabled, info.nativeFloatAtomics);
  // Both start at 1, so zeros afterwards prove that memoryBudget wrote them, which it must do even
  // when the device reports no budget.
  std::uint64_t used = 1, budget = 1;
  context.memoryBudget(used, budget);
  if (!info.memoryBudget) {
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(budget, 0u);
  }
  EXPECT_GE(listDevices().size(), 1u);
}

TEST(VulkanContext, FindsMemoryTypesByRequiredThenPreferredFlags) {
  VulkanContext& context = openVulkanContext();
  const VkPhysicalDeviceMemoryProperties& memory = context.memoryProperties();
  const std::uint32_t all = (1u << memory.memoryTypeCount) - 1;
  const std::uint32_t local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const std::uint32_t first = context.findMemoryType(all, local, 0);
  EXPECT_EQ(memory.memoryTypes[first].propertyFlags & local, local);
  // A preferred flag that no type has falls back to the first with the required flags.
  EXPECT_EQ(context.findMemoryType(all, local, VK_MEMORY_PROPERTY_PROTECTED_BIT | local), first);
  // An empty type mask allows no memory type, so the search has to throw instead of returning an
  // index.
  EXPECT_EQ(thrownText([&] { context.findMemoryType(0, local, 0); }), "No suitable Vulkan memory type");
}

TEST(VulkanContext, OneContextPerProcess) {
  // A context must be alive before the second constructor runs, or that one would succeed. Opening
  // again later returns the same object.
  openVulkanContext();
  EXPECT_THROW(VulkanContext{ContextOptions{}}, std::logic_error);
  EXPECT_EQ(&vulkanContext(), &openVulkanContext());
}

TEST(VulkanContext, RefusesADeviceIndexPastTheList) {
  // With a context alive the constructor would fail for that reason and not for the index. Index 7
  // is past the end on a machine with up to seven devices.
  closeVulkanContext();
  ContextOptions options;
  options.deviceIndex = 7;
  EXPECT_EQ(thrownText([&] { VulkanContext context(options); }), "Vulkan device index out of range");
  // The failed attempt leaves the process free to make its context.
  EXPECT_NO_THROW(openVulkanContext());
}

TEST(VulkanContext, ValidationStaysOffForZero) {
  // The variable must be in place when the context is made, so the old context goes first and the
  // new one is opened after the variable is set.
  closeVulkanContext();
  setEnvironmentValue("VESK_VALIDATION", "0");
  EXPECT_EQ(openVulkanContext().debugMessenger(), VK_NULL_HANDLE);
  closeVulkanContext();
}

TEST(VulkanContext, ForcedFallbacksChoosePortableKernels) {
  closeVulkanContext();
  ContextOptions options;
  options.forceFallbacks = true;
  VulkanContext& context = openVulkanContext(options);
  EXPECT_FALSE(context.info().nativeFloatAtomics);
  EXPECT_FALSE(context.info().subgroupReduce);
  EXPECT_THAT(context.info().describe(), HasSubstr("float atomics emulated, subgroup reduce no"));
  EXPECT_EQ(std::ranges::count(context.enabledDeviceExtensions(), std::string("VK_EXT_shader_atomic_float")), 0);
  {
    // The inner block destroys the registry before closeVulkanContext takes away the context it
    // was built on. In the names, SG=0 and NATIVE_ATOMIC=0 follow from the forced fallbacks and
    // ABS from the argument.
    KernelRegistry registry(context);
    EXPECT_EQ(registry.rasterizeBackwardKernel(false), "rasterize_backward:SG=0,NATIVE_ATOMIC=0,ABS=0");
    EXPECT_EQ(registry.rasterizeBackwardKernel(true), "rasterize_backward:SG=0,NATIVE_ATOMIC=0,ABS=1");
    EXPECT_EQ(registry.gridBackwardKernel(), "grid_backward:SG=0");
  }
  closeVulkanContext();
}

}  // namespace
}  // namespace vesk::gs
