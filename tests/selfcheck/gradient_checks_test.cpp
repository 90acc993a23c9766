/*
 * Checks that the GPU gradient self-checks pass and print the expected lines, first with the
 * kernels the device gets and then with the portable ones. Both runs share expectGroupLines, which
 * captures one group's output at a time through runGroup. The portable run starts this same
 * executable again with VESK_FORCE_FALLBACKS set and judges it by exit code and output.
 */
#include "selfcheck/gradient_checks.h"

#include "core/child_process.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "selfcheck/selfcheck_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs one group and returns its lines; every check in it must pass.
std::vector<std::string> runGroup(const std::function<void()>& group) {
  // The counter is global and is not reset here, so the group is judged by whether it raised the
  // count.
  const std::uint32_t before = failedChecks;
  testing::internal::CaptureStdout();
  group();
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failedChecks, before) << text;
  return linesOf(text);
}

void expectGroupLines(gs::VulkanContext& context, gs::KernelRegistry& registry) {
  // A black background adds no light of its own, so the coloured one is what brings the background
  // term into the loss.
  for (const std::array<float, 3>& background : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{0.2f, 0.5f, 0.8f}}) {
    SCOPED_TRACE(background[0]);
    const std::vector<std::string> lines = runGroup([&] { testL1Gradients(context, registry, background); });
    std::vector<std::string> checks;
    for (const std::string& line : lines)
      if (line.rfind("  [", 0) == 0) checks.push_back(line);
    // Must be fatal, since the code below indexes checks 0 to 6.
    ASSERT_EQ(checks.size(), 7u);
    // The names are padded to the printed column width, so the spaces matter. Six of the seven
    // lines are parameter groups with ten samples apiece, which gives the 60 in the summary; the
    // line about inactive bands is not among them.
    const char* order[] = {"means    ", "scales   ", "quats    ", "opacity  ", "sh_dc    ",
                           "inactive SH bands have zero gradient", "sh_rest  "};
    for (std::size_t k = 0; k < 7; ++k)
      EXPECT_EQ(checks[k].rfind(std::string("  [ OK ] ") + order[k], 0), 0u) << checks[k];
    EXPECT_NE(checks[0].find("/10 within 2% (worst "), std::string::npos) << checks[0];
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("    ", 0), 0u);
    EXPECT_NE(lines.back().find("/60 checks passed"), std::string::npos) << lines.back();
  }
  const std::vector<std::string> ssim = runGroup([&] { testSsimChainGradient(context, registry); });
  ASSERT_FALSE(ssim.empty());
  EXPECT_EQ(ssim.back().rfind("  [ OK ] sh_dc under SSIM: ", 0), 0u) << ssim.back();
  EXPECT_NE(ssim.back().find("/10 within 5%"), std::string::npos);
}

// With VESK_FORCE_FALLBACKS set (the portable-kernel run below) the same checks hold with the
// compare-and-swap, no-subgroup variant.
TEST(GradientChecks, PassWithTheDevicesKernels) {
  gs::VulkanContext& context = gs::openVulkanContext();
  gs::KernelRegistry registry(context);
  const char* forced = std::getenv("VESK_FORCE_FALLBACKS");
  // Proves that the variable reached the registry: without this the child could pass on the
  // device's usual kernels and test nothing new.
  if (forced != nullptr && std::string(forced) == "1") {
    EXPECT_EQ(registry.rasterizeBackwardKernel(false), "rasterize_backward:SG=0,NATIVE_ATOMIC=0,ABS=0");
  }
  expectGroupLines(context, registry);
}

// One Vulkan context a process: the portable kernels run in a child of this test program.
TEST(GradientChecks, PassWithThePortableKernels) {
  // Keeps a run started with the variable set by hand from launching another one.
  if (std::getenv("VESK_FORCE_FALLBACKS") != nullptr) GTEST_SKIP() << "already the portable run";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ProcessOptions options;
  // Set for the child only; this process keeps its own kernels.
  options.environment["VESK_FORCE_FALLBACKS"] = "1";
  std::vector<std::string> output;
  const ProcessResult result =
      runProcess(self, {"--gtest_filter=GradientChecks.PassWithTheDevicesKernels"},
                 [&](const std::string& line) { output.push_back(line); }, options);
  std::string text;
  for (const std::string& line : output) text += line + "\n";
  EXPECT_EQ(result.exitCode, 0) << text;
  // The exit code alone is not enough, because a filter that matches no test can also end with 0.
  // The filter above spells out the test's name and has to follow it when it is renamed.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

TEST(GradientChecks, HeadersNameTheBackground) {
  EXPECT_EQ(l1GradientHeader("coloured background"),
            "gradient check (L1, frozen cutoff, CPU double reference): coloured background");
}

}  // namespace
}  // namespace vesk
