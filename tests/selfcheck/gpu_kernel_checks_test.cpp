/*
 * Runs the default self-test plan once with standard output captured, then walks a cursor through
 * the printed lines to check their order, labels and pass marks. The early part may skip lines
 * between the expected ones; from the scan header on, the lines must follow each other without a
 * gap.
 */
#include "selfcheck/gpu_kernel_checks.h"

#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "selfcheck/render_checks.h"
#include "selfcheck/selfcheck_runner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

// A last line without a newline still counts, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whole program's plan: the GPU groups run after the set-up lines, in their fixed order,
// with their headers and labels, and all of them pass on this device.
TEST(GpuKernelChecks, PlanRunsTheGpuGroupsInOrderAndTheyPass) {
  testing::internal::CaptureStdout();
  runSelfTest(defaultSelfTestPlan());
  const std::vector<std::string> lines = linesOf(testing::internal::GetCapturedStdout());

  std::size_t at = 0;
  // Moves the cursor to the next line with this prefix, returns it and steps past it, so a later
  // call cannot match an earlier line. After a miss the cursor stands at the end, and the lines.at
  // calls further down then throw instead of reading past it.
  auto expectNext = [&](const std::string& prefix) {
    while (at < lines.size() && lines[at].rfind(prefix, 0) != 0) ++at;
    EXPECT_LT(at, lines.size()) << "missing, or out of order: " << prefix;
    return at < lines.size() ? lines[at++] : std::string();
  };
  expectNext("Vulkan devices:");
  expectNext("using: ");
  expectNext("rasterizer backward variant: rasterize_backward:SG=");
  EXPECT_NE(expectNext("  [ OK ] ").find(" compute pipelines created"), std::string::npos);
  expectNext("  [ OK ] training masks: a masked pixel gives no gradient, the rest are kept");
  expectNext("scan");
  for (const char* n : {"1", "5", "1023", "1024", "1025", "70000", "3000001"})
    EXPECT_EQ(lines.at(at++), std::string("  [ OK ] exclusive scan n=") + n);
  EXPECT_EQ(lines.at(at++), "radix sort");
  for (const char* c : {"n=1 bits=32", "n=7 bits=32", "n=1024 bits=32", "n=1025 bits=13", "n=100000 bits=32",
                        "n=777777 bits=13", "n=2500000 bits=12"})
    EXPECT_EQ(lines.at(at++), std::string("  [ OK ] stable sort ") + c);
  EXPECT_EQ(lines.at(at++), "forward render vs CPU reference");
  for (const char* degree : {"0", "3"}) {
    // This line carries measured figures that vary by device, so only its fixed parts are
    // compared.
    const std::string line = lines.at(at++);
    EXPECT_EQ(line.rfind(std::string("  [ OK ] SH degree ") + degree + ": mean |diff| ", 0), 0u) << line;
    EXPECT_NE(line.find(" of 90000 values > 2e-3 (image mean "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vesk
