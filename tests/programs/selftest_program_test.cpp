// vesk_selftest as a user runs it: its lines, its summary and its exit codes.
#include "core/child_process.h"
#include "kernels/embedded_kernels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;

struct SelftestRun {
  int code = -1;
  std::vector<std::string> lines;
};

SelftestRun selftest(const std::map<std::string, std::string>& environment,
                     const std::string& workingDirectory = "") {
  SelftestRun run;
  std::mutex mutex;
  ProcessOptions options;
  options.environment = environment;
  options.workingDirectory = workingDirectory;
  const ProcessResult result = runProcess(
      std::string(VESK_BUILD_DIR) + "/bin/vesk_selftest", {},
      [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        run.lines.push_back(line);
      },
      options);
  run.code = result.exitCode;
  return run;
}

// Its own temporary folder, so the test can see that nothing is left in it.
class SelftestProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = fs::temp_directory_path() / ("vesk-selftest-program-" + std::to_string(::getpid()));
    fs::remove_all(temp_);
    fs::create_directories(temp_);
  }
  void TearDown() override { fs::remove_all(temp_); }
  fs::path temp_;
};

TEST_F(SelftestProgram, TwoRunsAtOncePassInOrderAndLeaveNothing) {
  auto other = std::async(std::launch::async, [&] { return selftest({{"TMPDIR", temp_.string()}}); });
  const SelftestRun run = selftest({{"TMPDIR", temp_.string()}});
  const SelftestRun second = other.get();
  EXPECT_EQ(second.code, 0);
  ASSERT_EQ(run.code, 0);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "all checks passed");

  // Headers in the run's fixed order, the device lines between the CPU and the GPU groups.
  const std::vector<std::string> headers{"scene look:",
                                         "focus region:",
                                         "scene extent:",
                                         "misplaced cameras:",
                                         "time left in a step:",
                                         "frames and growth (1.3.2):",
                                         "Vulkan devices:",
                                         "scan",
                                         "radix sort",
                                         "forward render vs CPU reference",
                                         "training options (sky, tone grid, camera refinement, cleanup, sharper growth)"};
  std::size_t next = 0;
  for (const std::string& line : run.lines)
    if (next < headers.size() && line == headers[next]) ++next;
  EXPECT_EQ(next, headers.size());
  for (const std::string& line : run.lines) EXPECT_EQ(line.rfind("  [FAIL]", 0), std::string::npos) << line;
  // FFmpeg's own lines ("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x...] moov atom not found") stay out.
  const std::regex libraryLine("\\[[^\\]]* @ 0x[0-9a-f]+\\] .*");
  for (const std::string& line : run.lines) EXPECT_FALSE(std::regex_match(line, libraryLine)) << line;

  // Two of the eight rasterizer backward variants and one of the two grid ones: 66 of 73.
  const std::regex pipelines("  \\[ OK \\] (\\d+) compute pipelines created");
  std::smatch found;
  int count = -1;
  for (const std::string& line : run.lines)
    if (std::regex_match(line, found, pipelines)) count = std::stoi(found[1]);
  EXPECT_EQ(count, static_cast<int>(gs::kEmbeddedKernelCount) - 7);

  EXPECT_TRUE(fs::is_empty(temp_));  // every fixture folder was removed
}

TEST_F(SelftestProgram, AMissingDeviceAndAFailedCheck) {
  const SelftestRun noDevice = selftest({{"TMPDIR", temp_.string()}, {"VESK_DEVICE", "9"}});
  EXPECT_EQ(noDevice.code, 2);
  ASSERT_FALSE(noDevice.lines.empty());
  EXPECT_EQ(noDevice.lines.back(), "EXCEPTION: Vulkan device index out of range");

  // A relative temporary folder: the command line of the log then keeps its paths as given,
  // so that one check fails and every other still passes.
  fs::create_directories(temp_ / "relative");
  const SelftestRun failed = selftest({{"TMPDIR", "relative"}}, temp_.string());
  EXPECT_EQ(failed.code, 1);
  ASSERT_FALSE(failed.lines.empty());
  EXPECT_EQ(failed.lines.back(), "1 check(s) FAILED");
  std::size_t failures = 0;
  for (const std::string& line : failed.lines)
    if (line.rfind("  [FAIL] the log shows a command's paths from the project folder", 0) == 0) ++failures;
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(fs::is_empty(temp_ / "relative"));
}

}  // namespace
}  // namespace vesk
