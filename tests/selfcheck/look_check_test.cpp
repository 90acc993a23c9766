/*
 * Runs fourteen self-check groups in turn and checks that they pass, print the expected number of
 * passes and leave no files behind. TMPDIR points at a private folder for the duration, filled
 * beforehand with folders that look like another run's fixtures. After each group that folder must
 * hold the same entries as before. The variable is put back and the folder removed at the end.
 */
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
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace vesk {
namespace {

TEST(SelfCheckGroups, SceneLookAndCheckpointOptionsPassAndCleanUp) {
  struct Case {
    const char* name;
    void (*group)();
    int lines;
  };
  // A temporary folder of this process, so that what a group leaves behind shows. Another run's
  // fixtures stand in it under the groups' own names: a group that took a fixed name would
  // clear them or trip over them.
  namespace fs = std::filesystem;
  // The process id keeps two test runs on one machine apart. This must be worked out before TMPDIR
  // changes, since temp_directory_path reads that variable.
  const fs::path own = fs::temp_directory_path() / ("vesk_groups_" + std::to_string(::getpid()));
  fs::remove_all(own);
  fs::create_directories(own);
  const std::vector<std::string> theirs{"vesk_selftest_look", "vesk_selftest_tracks", "vesk_selftest_fjd",
                                        "vesk_selftest_nimbrel", "vesk_selftest_reuse", "vesk_selftest_masks",
                                        "vesk_selftest_footage", "vesk_selftest_viewup", "vesk_selftest_e57",
                                        "vesk_selftest_fit"};
  for (const std::string& name : theirs) {
    fs::create_directories(own / name);
    // The marker file shows whether a group emptied or replaced the folder, which the folder's
    // mere existence would not.
    std::ofstream(own / name / "theirs") << name;
  }
  const char* before = std::getenv("TMPDIR");
  // Copied at once, because setenv may invalidate the pointer getenv returned. The pointer itself
  // is used later only to tell an unset variable from an empty one.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", own.c_str(), 1);
  // The number is how many checks the group prints, so a check added to a group has to be counted
  // here as well.
  for (const Case& c : {Case{"scene look", testSceneLook, 5},
                        Case{"checkpoint options", testCheckpointOptions, 3},
                        Case{"E57", testE57, 5},
                        Case{"E57 pictures", testE57Pictures, 3},
                        Case{"points added with their tracks", testTracks, 4},
                        Case{"scan fit", testScanFit, 3},
                        Case{"LAS and FJD captures", testScannerCaptures, 12},
                        Case{"Nimbrel capture", testNimbrelCapture, 2},
                        Case{"depth correction", testDepthCorrection, 3},
                        Case{"depth reuse", testDepthReuse, 4},
                        Case{"automatic masks", testAutoMasks, 6},
                        Case{"footage masks", testFootageMasks, 2},
                        Case{"viewport", testViewport, 5},
                        Case{"up direction", testViewUp, 6}}) {
    SCOPED_TRACE(c.name);
    // Cleared for each group, so one group's failure is not reported again under the next one's
    // name.
    failedChecks = 0;
    testing::internal::CaptureStdout();
    c.group();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failedChecks, 0u) << output;
    int oks = 0;
    // Counts the pass marks, since a group may print other lines too. Without it a group that
    // silently skipped a check would still show zero failures.
    for (std::size_t at = output.find("[ OK ]"); at != std::string::npos; at = output.find("[ OK ]", at + 1)) ++oks;
    EXPECT_EQ(oks, c.lines) << output;
    // Each group's fixtures stand in folders of their own under TMPDIR and go with the group.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(own), fs::directory_iterator())),
              theirs.size());
    for (const std::string& name : theirs) EXPECT_TRUE(fs::exists(own / name / "theirs")) << name;
  }
  if (before)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  fs::remove_all(own);
}

}  // namespace
}  // namespace vesk
