/*
 * Runs the lens-view and 360 self-check groups and compares their whole printed output, so a new,
 * renamed or reordered check needs a change here.
 */
#include "selfcheck/lens_view_checks.h"

#include "selfcheck/selfcheck_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(LensViewChecks, BothGroupsPassWithTheirLabels) {
  // The counter is global, so failures counted by earlier tests must be cleared first.
  failedChecks = 0;
  testing::internal::CaptureStdout();
  testLensViews();
  test360Views();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failedChecks, 0u) << output;
  EXPECT_EQ(output,
            "  [ OK ] lens views: a view's frame\n"
            "  [ OK ] lens views: views counted as their frames\n"
            "  [ OK ] lens views: a fisheye's five views, projected by its lens\n"
            "  [ OK ] 360: views look where ffmpeg's v360 would\n"
            "  [ OK ] scan: a level view of the scan, and its up\n");
}

}  // namespace
}  // namespace vesk
