/*
 * Builds a plan of check groups, runs it in order and turns one process-wide failure count into
 * the exit code. defaultSelfTestPlan lists the groups, and runSelfTest zeroes the count, runs the
 * CPU groups and then calls the plan's GPU part. That part creates the Vulkan context and the
 * kernel registry once and lends both to its groups by reference. A failed check only adds to the
 * count and the run goes on, while an exception skips whatever is left. Groups that need fixture
 * files get a fresh folder from SelfTestFolder, which lives as long as the object.
 */
#include "selfcheck/selfcheck_runner.h"

#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "kernels/embedded_kernels.h"
#include "selfcheck/checkpoint_check.h"
#include "selfcheck/depth_checks.h"
#include "selfcheck/e57_checks.h"
#include "selfcheck/frame_extraction_checks.h"
#include "selfcheck/gpu_kernel_checks.h"
#include "selfcheck/gradient_checks.h"
#include "selfcheck/lens_view_checks.h"
#include "selfcheck/look_check.h"
#include "selfcheck/mask_checks.h"
#include "selfcheck/nimbrel_check.h"
#include "selfcheck/progress_check.h"
#include "selfcheck/render_checks.h"
#include "selfcheck/scan_fit_checks.h"
#include "selfcheck/scanner_capture_checks.h"
#include "selfcheck/scene_geometry_checks.h"
#include "selfcheck/surface_checks.h"
#include "selfcheck/training_options_check.h"
#include "selfcheck/viewport_checks.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <system_error>

namespace vesk {

// A plain integer raised without a lock, so checks must be reported from one thread at a time.
// runSelfTest sets it back to zero, so a second run in the same process starts afresh.
std::uint32_t failedChecks = 0;

namespace {

// Flushed as printed: when a kernel takes the process down, the lines before it still reach a
// pipe.
void printFlushed(const char* format, const char* a, const char* b = "") {
  // Formats with a single %s leave b unused, which printf allows: surplus arguments are ignored.
  std::printf(format, a, b);
  std::fflush(stdout);
}

void printHeader(const std::string& header) {
  if (!header.empty()) printFlushed("%s\n", header.c_str());
}

}  // namespace

void reportCheck(bool passed, const std::string& label) {
  // The label goes in as an argument, not as part of the format, so a percent sign in it prints as
  // it stands.
  printFlushed("  [%s] %s\n", passed ? " OK " : "FAIL", label.c_str());
  if (!passed) ++failedChecks;
}

void reportSkip(const std::string& label) { printFlushed("  [%s] %s\n", "skip", label.c_str()); }

std::string selfTestTempFolder() { return std::filesystem::temp_directory_path().string(); }

// Tries the plain name once, then up to 100 random suffixes, and throws when none can be created.
// path_ is set only after a folder was really made here, so the destructor never removes one that
// belongs to another run.
SelfTestFolder::SelfTestFolder(const std::string& name) {
  std::random_device entropy;
  const std::filesystem::path base = selfTestTempFolder();
  for (int attempt = 0;; ++attempt) {
    // The group's own name first; when something stands there, another run's folder or
    // anything else, a random suffix.
    char suffix[16] = "";
    // An underscore, eight hex digits and the closing zero take 10 of the 16 bytes.
    if (attempt > 0) std::snprintf(suffix, sizeof suffix, "_%08x", static_cast<unsigned>(entropy()));
    const std::filesystem::path folder = base / (name + suffix);
    std::error_code error;
    // Creating the folder is also the test for whether the name is free: of two runs racing for
    // one name, only one gets true. Asking first and creating afterwards would leave a gap between
    // the two.
    if (std::filesystem::create_directory(folder, error)) {
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      path_ = folder.string();
      return;
    }
    // No error: a folder stands there. file_exists: a file or a link does.
    const bool taken = !error || error == std::errc::file_exists;
    // Errors other than a taken name, such as a missing parent folder or no write permission,
    // would come back under any suffix, so they end the loop at once.
    if (!taken || attempt == 100) {
      // When a folder holds the name, error is clear, so file_exists is put in to give the
      // exception a real cause.
      throw std::filesystem::filesystem_error("create_directory", folder,
                                              error ? error : std::make_error_code(std::errc::file_exists));
    }
  }
}

SelfTestFolder::~SelfTestFolder() {
  std::error_code ignored;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  // A folder that stays behind only makes a later run use a suffix.
  std::filesystem::remove_all(path_, ignored);
}

std::string SelfTestFolder::file(const std::string& name) const {
  return (std::filesystem::path(path_) / name).string();
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Stream buffer iterators copy every byte, whitespace included, and the binary mode above keeps
  // line endings unchanged.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Asks the registry which variants suit the device, then walks the embedded table and passes over
// the other variants of those two families. Kernels outside the families are always built. A
// kernel that cannot be built surfaces as whatever get throws, not as a lower count.
std::uint32_t buildAllPipelines(gs::KernelRegistry& registry) {
  const std::string rasterPlain = registry.rasterizeBackwardKernel(false);
  const std::string rasterAbsolute = registry.rasterizeBackwardKernel(true);
  const std::string grid = registry.gridBackwardKernel();
  std::uint32_t built = 0;
  // Stops at the first entry without a name as well as at the count, since a std::string cannot be
  // made from a null pointer.
  for (std::size_t i = 0; i < gs::kEmbeddedKernelCount && gs::kEmbeddedKernels[i].name; ++i) {
    const std::string name = gs::kEmbeddedKernels[i].name;
    // rfind with position 0 matches only at the start, so this is a prefix test. When both
    // gradient kinds share one variant, its single table entry is built once.
    if (name.rfind("rasterize_backward", 0) == 0 && name != rasterPlain && name != rasterAbsolute) continue;
    if (name.rfind("grid_backward", 0) == 0 && name != grid) continue;
    registry.get(name);
    ++built;
  }
  return built;
}

// An exception gives 2 even when checks had already failed, and the failure count is then not
// printed. Only types derived from std::exception are caught here.
int runSelfTest(const SelfTestPlan& plan) {
  failedChecks = 0;
  try {
    for (const SelfTestGroup& group : plan.cpuGroups) {
      printHeader(group.header);
      group.run();
    }
    // An empty function means a plan with CPU groups only.
    if (plan.gpuPart) plan.gpuPart();
  } catch (const std::exception& e) {
    std::printf("EXCEPTION: %s\n", e.what());
    std::fflush(stdout);
    return 2;
  }
  if (failedChecks != 0) {
    std::printf("\n%d check(s) FAILED\n", static_cast<int>(failedChecks));
    std::fflush(stdout);
    return 1;
  }
  std::printf("\nall checks passed\n");
  std::fflush(stdout);
  return 0;
}

// Runs inside runSelfTest's try block, so a missing device or kernel that throws ends the run
// there. The groups in afterGpu run while the context and the registry still exist.
void runGpuPart(const std::vector<GpuSelfTestGroup>& gpuGroups, const std::vector<SelfTestGroup>& afterGpu) {
  std::printf("Vulkan devices:\n");
  for (const gs::DeviceInfo& device : gs::listDevices()) std::printf("  %s\n", device.describe().c_str());
  std::fflush(stdout);

  // The environment (VESK_DEVICE, VESK_VALIDATION, VESK_FORCE_FALLBACKS) may still override these.
  gs::ContextOptions options;
  options.presentation = false;
  options.deviceIndex = -1;
  auto context = std::make_unique<gs::VulkanContext>(options);
  printFlushed("using: %s\n", context->info().describe().c_str());
  auto registry = std::make_unique<gs::KernelRegistry>(*context);
  printFlushed("rasterizer backward variant: %s\n", registry->rasterizeBackwardKernel(false).c_str());

  const std::uint32_t pipelines = buildAllPipelines(*registry);
  // Zero pipelines counts as a failure, so a build with an empty kernel table cannot pass
  // unnoticed.
  reportCheck(pipelines != 0, std::to_string(pipelines) + " compute pipelines created");

  for (const GpuSelfTestGroup& group : gpuGroups) {
    printHeader(group.header);
    group.run(*context, *registry);
  }
  for (const SelfTestGroup& group : afterGpu) {
    printHeader(group.header);
    group.run();
  }
  // The registry was built on the context, so it has to go first. When an exception skips these
  // lines, the reverse order of declaration gives the same sequence.
  registry.reset();
  context.reset();
}

SelfTestPlan defaultSelfTestPlan() {
  // The groups in their fixed order.
  SelfTestPlan plan;
  plan.cpuGroups.push_back({"scene look:", testSceneLook});
  plan.cpuGroups.push_back({kFocusRegionHeader, testFocusRegion});
  plan.cpuGroups.push_back({kSceneExtentHeader, testSceneExtent});
  plan.cpuGroups.push_back({"", testTracks});
  plan.cpuGroups.push_back({kInitialSplatsHeader, testInitialSplats});
  plan.cpuGroups.push_back({kPoissonSurfaceHeader, testPoissonSurface});
  plan.cpuGroups.push_back({kMisplacedCamerasHeader, testMisplacedCameras});
  plan.cpuGroups.push_back({kTimeLeftHeader, testTimeLeft});
  plan.cpuGroups.push_back({"", testDepthCorrection});
  plan.cpuGroups.push_back({"", testDepthReuse});
  plan.cpuGroups.push_back({"", testCameraSpread});
  plan.cpuGroups.push_back({"", testE57});
  plan.cpuGroups.push_back({"", testE57Pictures});
  plan.cpuGroups.push_back({"", testLensViews});
  plan.cpuGroups.push_back({"", testScanFit});
  plan.cpuGroups.push_back({"", test360Views});
  plan.cpuGroups.push_back({"", testAutoMasks});
  plan.cpuGroups.push_back({"", testViewport});
  plan.cpuGroups.push_back({"", testViewUp});
  plan.cpuGroups.push_back({kFramesAndGrowthHeader, testFramesAndGrowth});
  plan.cpuGroups.push_back({"", testFootageMasks});
  plan.cpuGroups.push_back({"", testScannerCaptures});
  plan.cpuGroups.push_back({"", testNimbrelCapture});
  plan.cpuGroups.push_back({"", testUprightVideo});
  const std::vector<SelfTestGroup> afterGpu{{"", testCheckpointOptions}};
  // Both lists are captured by value because the function runs after this one has returned;
  // references to its locals would dangle.
  plan.gpuPart = [gpuGroups = defaultGpuSelfTestGroups(), afterGpu] { runGpuPart(gpuGroups, afterGpu); };
  return plan;
}

std::vector<GpuSelfTestGroup> defaultGpuSelfTestGroups() {
  // Every group, whatever this build embeds: one whose kernel is missing ends the run.
  std::vector<GpuSelfTestGroup> gpuGroups;
  gpuGroups.push_back({"", testTrainingMasks});
  gpuGroups.push_back({"scan", testExclusiveScan});
  gpuGroups.push_back({"radix sort", testRadixSort});
  gpuGroups.push_back({"forward render vs CPU reference", testForwardRender});
  // The lambda binds the background colour, so one check with an extra parameter fits the
  // two-argument signature of a group.
  gpuGroups.push_back({l1GradientHeader("black background"), [](gs::VulkanContext& c, gs::KernelRegistry& r) {
                         testL1Gradients(c, r, {0.0f, 0.0f, 0.0f});
                       }});
  gpuGroups.push_back({l1GradientHeader("coloured background"), [](gs::VulkanContext& c, gs::KernelRegistry& r) {
                         testL1Gradients(c, r, {0.2f, 0.5f, 0.8f});
                       }});
  gpuGroups.push_back({kSsimChainHeader, testSsimChainGradient});
  gpuGroups.push_back({kTrainingOptionsHeader, testTrainingOptions});
  return gpuGroups;
}

int selfTestMain() { return runSelfTest(defaultSelfTestPlan()); }

}  // namespace vesk
