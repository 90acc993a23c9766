#include "selfcheck/checkpoint_check.h"
#include "selfcheck/e57_checks.h"
#include "selfcheck/look_check.h"
#include "selfcheck/nimbrel_check.h"
#include "selfcheck/scan_fit_checks.h"
#include "selfcheck/scanner_capture_checks.h"
#include "selfcheck/selfcheck_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk {
namespace {

TEST(SelfCheckGroups, SceneLookAndCheckpointOptionsPassAndCleanUp) {
  struct Case {
    const char* name;
    void (*group)();
    int lines;
    const char* fixture;
  };
  for (const Case& c : {Case{"scene look", testSceneLook, 5, "vesk_selftest_look"},
                        Case{"checkpoint options", testCheckpointOptions, 3, "vesk_selftest_options.vesk"},
                        Case{"E57", testE57, 5, "vesk_selftest.e57"},
                        Case{"E57 pictures", testE57Pictures, 3, "vesk_selftest_fit.e57"},
                        Case{"points added with their tracks", testTracks, 4, "vesk_selftest_tracks"},
                        Case{"scan fit", testScanFit, 3, "vesk_selftest_scan_fit_writes_nothing"},
                        Case{"LAS and FJD captures", testScannerCaptures, 11, "vesk_selftest_fjd"},
                        Case{"Nimbrel capture", testNimbrelCapture, 2, "vesk_selftest_nimbrel"}}) {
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
}

}  // namespace
}  // namespace vesk
