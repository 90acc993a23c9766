#include "pipeline/progress_estimate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk {
namespace {

using Clock = ProgressEstimate::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProgressStem, CutsAtFirstDigitAndTrailingMarks) {
  struct Case { const char* text; const char* stem; };
  for (const Case& c : {Case{"Extracting frames 12/300", "Extracting frames"},
                        Case{"Mapping \xC2\xB7 40 of 212 images registered", "Mapping"},
                        Case{"Undistorting", "Undistorting"},
                        Case{"Pass / 3", "Pass"},
                        Case{"42 done", ""},
                        Case{"", ""}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(progressStem(c.text), c.stem);
  }
}

TEST(FormatSecondsLeft, RoundsAndPicksUnits) {
  struct Case { double seconds; const char* text; };
  for (const Case& c : {Case{59.4, "59s"}, Case{59.6, "1m 00s"}, Case{185.0, "3m 05s"},
                        Case{3599.4, "59m 59s"}, Case{3600.0, "1h 00m"}, Case{7265.0, "2h 01m"},
                        Case{0.2, "0s"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formatSecondsLeft(c.seconds), c.text);
  }
}

TEST(EstimateSecondsLeft, RefusesTooEarlyOrNearlyDone) {
  struct Case { double fraction; double elapsed; bool estimate; };
  for (const Case& c : {Case{0.5, 10.0, false}, Case{0.02, 60.0, false},
                        Case{0.98, 60.0, false}, Case{0.97, 60.0, false},
                        Case{0.03, 60.0, true}, Case{0.5, 15.0, true}}) {
    SCOPED_TRACE(c.fraction);
    SCOPED_TRACE(c.elapsed);
    EXPECT_EQ(estimateSecondsLeft({{c.fraction, c.elapsed}}, c.elapsed).has_value(), c.estimate);
  }
  EXPECT_FALSE(estimateSecondsLeft({}, 100.0).has_value());
}

TEST(EstimateSecondsLeft, FitsThePowerOfTheCurve) {
  // Elapsed time proportional to the fraction: p = 1, as long again as has passed.
  ProgressSamples line;
  for (int i = 1; i <= 10; ++i) line.emplace_back(0.05 * i, 6.0 * i);
  ASSERT_TRUE(estimateSecondsLeft(line, 60.0));
  EXPECT_NEAR(*estimateSecondsLeft(line, 60.0), 60.0, 1e-6);

  // Elapsed time growing with the square of the fraction: p = 2.
  ProgressSamples square;
  for (int i = 1; i <= 10; ++i) square.emplace_back(0.05 * i, 240.0 * (0.05 * i) * (0.05 * i));
  EXPECT_NEAR(*estimateSecondsLeft(square, 60.0), 240.0 - 60.0, 1e-6);

  // A cubic-plus curve is clamped to p = 3.
  ProgressSamples steep;
  for (int i = 1; i <= 10; ++i) steep.emplace_back(0.05 * i, 480.0 * std::pow(0.05 * i, 4.0));
  const double a = steep.back().second;
  EXPECT_NEAR(*estimateSecondsLeft(steep, a), a * 8.0 - a, 1e-6);

  // Samples far below a third of the last fraction are left out of the fit.
  ProgressSamples early = {{0.01, 100.0}, {0.3, 30.0}, {0.4, 40.0}, {0.5, 50.0}};
  EXPECT_NEAR(*estimateSecondsLeft(early, 50.0), 50.0, 1e-6);
}

TEST(ProgressEstimate, AppendsTheTimeLeftOnceThereIsOne) {
  ProgressEstimate estimate;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(estimate.text("Matching features 10/100", 0.1, t0), "Matching features 10/100");
  EXPECT_EQ(estimate.text("Matching features 20/100", 0.2, t0 + seconds(10)),
            "Matching features 20/100");  // under 15 s
  EXPECT_EQ(estimate.text("Matching features 50/100", 0.5, t0 + seconds(60)),
            "Matching features 50/100 \xC2\xB7 ~1m 00s left");
  // No new sample for a fraction that did not rise, but the clock moves on.
  EXPECT_EQ(estimate.text("Matching features 50/100", 0.5, t0 + seconds(70)),
            "Matching features 50/100 \xC2\xB7 ~50s left");
}

TEST(ProgressEstimate, RestartsWhenTheStepChanges) {
  ProgressEstimate estimate;
  const Clock::time_point t0 = Clock::now();
  estimate.update("Extracting features 10/100", 0.1, t0);
  EXPECT_TRUE(estimate.update("Extracting features 11/100", 0.5, t0 + seconds(60)));
  // A new stem starts its own timing: 0 s into Matching.
  EXPECT_FALSE(estimate.update("Matching 1/50", 0.5, t0 + seconds(61)));
  EXPECT_TRUE(estimate.update("Matching 25/50", 0.6, t0 + seconds(61) + seconds(30)));
}

TEST(ProgressEstimate, ForgetsOnAMissingOrBadFraction) {
  struct Case { const char* name; std::optional<double> fraction; };
  for (const Case& c : {Case{"none", std::nullopt}, Case{"nan", std::nan("")},
                        Case{"infinite", HUGE_VAL}}) {
    SCOPED_TRACE(c.name);
    ProgressEstimate estimate;
    const Clock::time_point t0 = Clock::now();
    estimate.update("Meshing 1/10", 0.1, t0);
    EXPECT_FALSE(estimate.update("Meshing 2/10", c.fraction, t0 + seconds(60)));
    // The next report begins a new step at its own time.
    EXPECT_FALSE(estimate.update("Meshing 5/10", 0.5, t0 + seconds(61)));
  }
}

TEST(ProgressEstimate, KeepsTextsThatStateTheirOwnTime) {
  ProgressEstimate estimate;
  const Clock::time_point t0 = Clock::now();
  estimate.update("Mapping 10/100", 0.1, t0);
  const std::string text = "Mapping 50/100 \xC2\xB7 2m 10s so far";
  EXPECT_EQ(estimate.text(text, 0.5, t0 + seconds(60)), text);
}

TEST(ProgressEstimate, BoundsItsSamples) {
  ProgressEstimate estimate;
  const Clock::time_point t0 = Clock::now();
  // 1000 rising reports over 500 s along a straight line: the estimate stays that of the line.
  std::optional<double> left;
  for (int i = 0; i <= 1000; ++i) {
    left = estimate.update("Step 1", 0.0009 * i, t0 + milliseconds(500 * i));
  }
  ASSERT_TRUE(left);
  EXPECT_NEAR(*left, 500.0 / 0.9 - 500.0, 1e-3);
}

}  // namespace
}  // namespace vesk
