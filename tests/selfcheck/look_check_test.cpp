#include "selfcheck/checkpoint_check.h"
#include "selfcheck/depth_checks.h"
#include "selfcheck/e57_checks.h"
#include "selfcheck/look_check.h"
#include "selfcheck/mask_checks.h"
#include "selfcheck/nimbrel_check.h"
#include "selfcheck/scan_fit_checks.h"
#include "selfcheck/scanner_capture_checks.h"
#include "selfcheck/selfcheck_runner.h"
#include "selfcheck/viewport_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace vesk {
namespace {

TEST(SelfCheckGroups, SceneLookAndCheckpointOptionsPassAndCleanUp) {
  struct Case {
    const char* name;
    void (*group)();
    int lines;
    const char* fixture;
  };
  // A temporary folder of this process: the whole plan, run by another test program at the same
  // time, uses the same fixture names.
  const std::filesystem::path own =
      std::filesystem::temp_directory_path() / ("vesk_groups_" + std::to_string(::getpid()));
  std::filesystem::create_directories(own);
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", own.c_str(), 1);
  for (const Case& c : {Case{"scene look", testSceneLook, 5, "vesk_selftest_look"},
                        Case{"checkpoint options", testCheckpointOptions, 3, "vesk_selftest_options.vesk"},
                        Case{"E57", testE57, 5, "vesk_selftest.e57"},
                        Case{"E57 pictures", testE57Pictures, 3, "vesk_selftest_fit.e57"},
                        Case{"points added with their tracks", testTracks, 4, "vesk_selftest_tracks"},
                        Case{"scan fit", testScanFit, 3, "vesk_selftest_scan_fit_writes_nothing"},
                        Case{"LAS and FJD captures", testScannerCaptures, 12, "vesk_selftest_fjd"},
                        Case{"Nimbrel capture", testNimbrelCapture, 2, "vesk_selftest_nimbrel"},
                        Case{"depth correction", testDepthCorrection, 3, "vesk_selftest_reuse"},
                        Case{"depth reuse", testDepthReuse, 4, "vesk_selftest_reuse"},
                        Case{"automatic masks", testAutoMasks, 6, "vesk_selftest_masks"},
                        Case{"footage masks", testFootageMasks, 2, "vesk_selftest_footage"},
                        Case{"viewport", testViewport, 5, "vesk_selftest_viewup"},
                        Case{"up direction", testViewUp, 6, "vesk_selftest_viewup"}}) {
    SCOPED_TRACE(c.name);
    failedChecks = 0;
    testing::internal::CaptureStdout();
    c.group();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failedChecks, 0u) << output;
    int oks = 0;
    for (std::size_t at = output.find("[ OK ]"); at != std::string::npos; at = output.find("[ OK ]", at + 1)) ++oks;
    EXPECT_EQ(oks, c.lines) << output;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(selfTestTempFolder()) / c.fixture));
  }
  if (before)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::filesystem::remove_all(own);
}

}  // namespace
}  // namespace vesk
