/*
 * Runs two self-check groups as ordinary unit tests: each test clears the shared failure counter,
 * captures what the group prints, then requires zero failures and the expected lines. The captured
 * text is added to most failure messages, since it names the check that went wrong.
 */
#include "selfcheck/surface_checks.h"

#include "selfcheck/selfcheck_runner.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(InitialSplatsGroup, BothChecksPass) {
  failedChecks = 0;
  testing::internal::CaptureStdout();
  testInitialSplats();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failedChecks, 0u) << output;
  // The match stops at the bracket because a measured count follows it; the next check picks up
  // the fixed text after that count.
  EXPECT_NE(output.find("  [ OK ] MCMC's first rows sample the whole cloud ("), std::string::npos) << output;
  EXPECT_NE(output.find(" of 300 from the later half)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  [ OK ] Vanilla places the points as listed\n"), std::string::npos) << output;
}

TEST(PoissonSurfaceGroup, AllFourChecksPass) {
  failedChecks = 0;
  testing::internal::CaptureStdout();
  testPoissonSurface();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failedChecks, 0u) << output;
  EXPECT_NE(output.find("  [ OK ] oriented points on a sphere give a surface ("), std::string::npos) << output;
  // Ending the match at "0.0" also limits the printed worst error to below 0.1.
  EXPECT_NE(output.find("  [ OK ] of the sphere's radius (worst 0.0"), std::string::npos) << output;
  EXPECT_NE(output.find("  [ OK ] evenly sampled: nothing to trim\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  [ OK ] too few points to fit anything: a failure, not a crash\n"), std::string::npos);
}

}  // namespace
}  // namespace vesk
