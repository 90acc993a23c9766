/*
 * Runs the training options group on a real Vulkan device and checks that its six results are
 * printed as passes, in a fixed order. The output is captured, cut down to its result lines and
 * compared by their beginnings.
 */
#include "selfcheck/training_options_check.h"

#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "selfcheck/selfcheck_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(TrainingOptionsCheck, SixChecksPassInOrder) {
  gs::VulkanContext& context = gs::openVulkanContext();
  gs::KernelRegistry registry(context);
  // The counter is shared and isn't cleared here, so the test looks for no change rather than
  // zero.
  const std::uint32_t before = failedChecks;
  testing::internal::CaptureStdout();
  testTrainingOptions(context, registry);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failedChecks, before) << text;

  std::vector<std::string> checks;
  std::istringstream in(text);
  // The filter takes any status, so a failed or skipped check stays in the list and shows up in
  // the comparison.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("  [", 0) == 0) checks.push_back(line);
  const std::vector<std::string> starts{
      "  [ OK ] sky background: its gradient matches finite differences (",
      "  [ OK ] local tone correction: the grid's gradient matches finite differences (",
      "  [ OK ] camera refinement: the shift's gradient is the splats' summed pull (",
      "  [ OK ] camera refinement: the turn's gradient is the splats' summed turn (",
      "  [ OK ] spike cleanup: needles pushed back toward their middle axis, discs and balls left be",
      "  [ OK ] sharper growth: each splat's statistic adds its pixels' pulls, which never cancel"};
  // Stops here on a different count, because the loop indexes both lists together.
  ASSERT_EQ(checks.size(), starts.size()) << text;
  // Only beginnings are compared, as measured figures follow in several lines.
  for (std::size_t k = 0; k < starts.size(); ++k) EXPECT_EQ(checks[k].rfind(starts[k], 0), 0u) << checks[k];
  EXPECT_NE(checks[0].find("/8)"), std::string::npos) << checks[0];
  EXPECT_NE(checks[2].find(" off)"), std::string::npos) << checks[2];
}

}  // namespace
}  // namespace vesk
