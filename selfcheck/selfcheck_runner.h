#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk::gs {
class KernelRegistry;
class VulkanContext;
}  // namespace vesk::gs

// The self-check program's runner: fixed groups of checks, one line per check on standard
// output, a summary and an exit code (0 all passed, 1 some failed, 2 an exception ended the run).
namespace vesk {

// Failed checks of this run; the only state the groups share.
extern std::uint32_t failedChecks;

// Prints "  [ OK ] label" or "  [FAIL] label" and counts a failure.
void reportCheck(bool passed, const std::string& label);
// Prints "  [skip] label": a check this computer cannot set up; neither passed nor failed.
void reportSkip(const std::string& label);

// The system temporary folder, where each group makes its SelfTestFolder.
std::string selfTestTempFolder();
// A group's fixture folder in the system temporary folder: "<name>", or "<name>_" and a random
// suffix when something stands there, made fresh (never one that exists, nor a link planted
// under that name), so two runs at once keep apart; removed with everything in it when the
// object goes.
class SelfTestFolder {
 public:
  explicit SelfTestFolder(const std::string& name);
  ~SelfTestFolder();
  SelfTestFolder(const SelfTestFolder&) = delete;
  SelfTestFolder& operator=(const SelfTestFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// The file's bytes, or an empty string when it is missing or cannot be opened.
std::string readWholeFile(const std::string& path);

// Builds the pipeline of every embedded kernel this device uses (one rasterizer backward
// variant for each gradient kind, one grid backward variant) and returns how many were built.
std::uint32_t buildAllPipelines(gs::KernelRegistry& registry);

struct SelfTestGroup {
  std::string header;  // printed first when not empty
  std::function<void()> run;
};

struct GpuSelfTestGroup {
  std::string header;
  std::function<void(gs::VulkanContext&, gs::KernelRegistry&)> run;
};

struct SelfTestPlan {
  std::vector<SelfTestGroup> cpuGroups;
  // Device list, context, registry, pipeline check, GPU groups and the groups after them.
  std::function<void()> gpuPart;
};

// Runs the plan from a zero failure count and prints the summary; returns the exit code.
int runSelfTest(const SelfTestPlan& plan);

// The device list, context, registry and pipeline check around the given groups.
void runGpuPart(const std::vector<GpuSelfTestGroup>& gpuGroups, const std::vector<SelfTestGroup>& afterGpu);

// The program's plan: every group in the fixed order.
SelfTestPlan defaultSelfTestPlan();
// Its GPU groups, in order.
std::vector<GpuSelfTestGroup> defaultGpuSelfTestGroups();

// The program's entry; reads no arguments.
int selfTestMain();

}  // namespace vesk
