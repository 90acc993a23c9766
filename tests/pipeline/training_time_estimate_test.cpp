#include "pipeline/training_time_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vesk {
namespace {

constexpr std::uint64_t kNoCap = 1000000000;

// With no megapixels the work of a step is its splat count, so one observation of ms
// milliseconds at S splats (no overhead) fixes the rate at ms / S per splat.
TrainingTimeEstimate vanilla(std::int32_t totalSteps, std::int32_t densifyUntil,
                             std::int32_t resetInterval) {
  TrainingTimeEstimate estimate;
  estimate.totalSteps = totalSteps;
  estimate.densifyFrom = 500;
  estimate.densifyUntil = densifyUntil;
  estimate.resetInterval = resetInterval;
  estimate.splatCap = kNoCap;
  return estimate;
}

// Milliseconds of the steps after `step`, integrated at the midpoints of 10-step chunks, when
// splats grow by `growth` per step from step 500 to densifyUntil except within the blocks.
double referenceMs(double rate, std::int32_t step, double splats, double growth,
                   std::int32_t totalSteps, std::int32_t densifyUntil,
                   const std::vector<std::pair<int, int>>& blocks) {
  double total = 0.0;
  for (int l = step + 1; l <= totalSteps; l += 10) {
    const int chunk = std::min(10, totalSteps - l + 1);
    const int mid = l + chunk / 2;
    const int from = std::max(step, 500), to = std::min(densifyUntil, mid);
    int grown = std::max(0, to - from);
    for (const auto& [begin, end] : blocks)
      grown -= std::max(0, std::min(end, to) - std::max(begin, from));
    total += rate * (splats + growth * grown) * chunk;
  }
  return total;
}

TEST(TrainingTimeEstimate, HasNoEstimateWithoutAUsableStep) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t splats;
    double ms;
  };
  for (const Case& c : {Case{0, 10.0}, Case{1000, 0.0}, Case{1000, -1.0}, Case{1000, nan},
                        Case{1000, inf}}) {
    SCOPED_TRACE(c.ms);
    TrainingTimeEstimate estimate = vanilla(7000, 3000, 0);
    EXPECT_FALSE(estimate.estimate(10, 1000));
    estimate.observe(10, c.splats, 0, c.ms);
    EXPECT_FALSE(estimate.estimate(10, 1000));
  }
}

TEST(TrainingTimeEstimate, AStepFasterThanTheOverheadCountsAQuarterOfItsTime) {
  TrainingTimeEstimate estimate;
  estimate.totalSteps = 10;
  estimate.overhead = 1.5;
  estimate.plannedSplatsAt = [](std::int32_t) { return std::uint64_t{1000}; };
  estimate.observe(0, 1000, 0, 1.0);
  const auto result = estimate.estimate(0, 1000);
  ASSERT_TRUE(result);
  // rate 0.25 ms / 1000 splats; one chunk of 10 steps at 1000 splats plus the overhead.
  EXPECT_NEAR(result->seconds, (0.25 + 1.5) * 10 / 1000.0, 1e-12);
  EXPECT_FALSE(result->rough);
}

TEST(TrainingTimeEstimate, VanillaGrowthOutsideTheResetBlocks) {
  const std::vector<std::pair<int, int>> blocks{{1000, 1400}, {2000, 2400}};  // 3000 is not below
  struct Case {
    const char* name;
    bool finerGrowth;
    std::optional<std::uint64_t> earlierSplats;
    std::int32_t step;
    double splats;
    double growth;  // splats per growing step the estimate should assume
  };
  const Case cases[] = {
      // A large cloud grows by the default rate; a small one to five times its count over the
      // 1700 growing steps from 500 to 3000.
      {"default growth", false, std::nullopt, 400, 200000, 280.0},
      {"finer growth", true, std::nullopt, 400, 200000, 700.0},
      {"small cloud", false, std::nullopt, 400, 10000, 40000.0 / 1700.0},
      {"small cloud, finer growth", true, std::nullopt, 400, 10000, 2.5 * 40000.0 / 1700.0},
      // 11000 - 10000 over the 1700 growing steps from 500 to 3000.
      {"earlier run", false, 11000, 400, 10000, 1000.0 / 1700.0},
      {"earlier run already passed", false, 9000, 400, 10000, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainingTimeEstimate estimate = vanilla(4000, 3000, 1000);
    estimate.finerGrowth = c.finerGrowth;
    estimate.earlierSplats = c.earlierSplats;
    estimate.observe(c.step, static_cast<std::uint64_t>(c.splats), 0, c.splats / 1000.0);
    const auto result = estimate.estimate(c.step, static_cast<std::uint64_t>(c.splats));
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->seconds * 1000.0,
                referenceMs(0.001, c.step, c.splats, c.growth, 4000, 3000, blocks), 1e-6);
    EXPECT_TRUE(result->rough);
  }
}

TEST(TrainingTimeEstimate, MeasuresGrowthFromTheRecentStepsAndLearnsFromRepeatedOnes) {
  TrainingTimeEstimate estimate = vanilla(1100, 5000, 0);
  estimate.observe(600, 1000, 0, 1.0);
  estimate.observe(1000, 1000, 0, 1.0);
  auto result = estimate.estimate(1000, 1400);
  ASSERT_TRUE(result);
  // 400 splats over the 400 steps since step 600: one per step.
  EXPECT_NEAR(result->seconds * 1000.0, referenceMs(0.001, 1000, 1400, 1.0, 1100, 5000, {}),
              1e-9);

  // Step 1000 again: its time moves the rate, the history keeps its first entry.
  estimate.observe(1000, 1000, 0, 3.0);
  const double rate = (0.003 + 0.98 * (0.001 + 0.98 * 0.001)) / (0.98 * 1.98 + 1.0);
  result = estimate.estimate(1000, 1400);
  ASSERT_TRUE(result);
  EXPECT_NEAR(result->seconds * 1000.0, referenceMs(rate, 1000, 1400, 1.0, 1100, 5000, {}),
              1e-9);
}

TEST(TrainingTimeEstimate, PlannedCountsAreRoughOnlyWhenTheLevelWillChange) {
  TrainingTimeEstimate estimate;
  estimate.totalSteps = 3000;
  estimate.densifyUntil = 2000;
  estimate.megapixels = 1.0;
  estimate.plannedSplatsAt = [](std::int32_t step) {
    return static_cast<std::uint64_t>(100000 + 10 * step);
  };
  estimate.observe(100, 101000, 0, 20.0);
  auto result = estimate.estimate(100, 101000);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->rough);
  EXPECT_GT(result->seconds, 0.0);

  estimate.levelAt = [](std::int32_t step) {
    return TrainingTimeEstimate::coarseToFineLevel(step, 1, 1000, std::nullopt);
  };
  estimate.observe(101, 101000, 1, 20.0);
  result = estimate.estimate(101, 101000);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->rough);
}

TEST(TrainingTimeEstimate, TheLastStepLeavesOneStepOfOneChunk) {
  TrainingTimeEstimate estimate = vanilla(1000, 800, 0);  // densification is over
  estimate.overhead = 2.0;
  estimate.observe(999, 5000, 0, 7.0);
  const auto result = estimate.estimate(999, 5000);
  ASSERT_TRUE(result);
  EXPECT_NEAR(result->seconds, 7.0 / 1000.0, 1e-12);  // (5 / 5000 × 5000 + 2) ms, once
  EXPECT_FALSE(result->rough);
  EXPECT_FALSE(estimate.estimate(1000, 5000));
}

TEST(TrainingTimeEstimate, GrowingStepsLeaveOutTheResetBlocks) {
  struct Case {
    std::int32_t reset, from, to, steps;
  };
  for (const Case& c : {Case{1000, 400, 3000, 1700}, Case{1000, 0, 500, 0},
                        Case{1000, 1200, 2200, 600}, Case{1000, 3000, 2000, 0},
                        Case{1000, 2900, 3400, 500}, Case{0, 400, 3000, 2500}}) {
    SCOPED_TRACE(testing::Message() << c.reset << ": " << c.from << ".." << c.to);
    const TrainingTimeEstimate estimate = vanilla(7000, 3000, c.reset);
    EXPECT_EQ(estimate.growingSteps(c.from, c.to), c.steps);
  }
}

TEST(TrainingTimeEstimate, WorkShrinksWithTheLevelAndCoarseToFineCountsDown) {
  EXPECT_DOUBLE_EQ(TrainingTimeEstimate::work(2.0, 0, 1000), 1.5 * 1000 + 900000);
  EXPECT_DOUBLE_EQ(TrainingTimeEstimate::work(2.0, 1, 1000), 1.125 * 1000 + 225000);
  EXPECT_DOUBLE_EQ(TrainingTimeEstimate::work(2.0, -1, 1000),
                   TrainingTimeEstimate::work(2.0, 0, 1000));

  struct Case {
    std::int32_t step, levels, perLevel;
    std::optional<std::int32_t> cap;
    std::int32_t level;
  };
  for (const Case& c : {Case{0, 2, 1000, std::nullopt, 2}, Case{999, 2, 1000, std::nullopt, 2},
                        Case{1000, 2, 1000, std::nullopt, 1}, Case{2500, 2, 1000, std::nullopt, 0},
                        Case{9000, 2, 1000, std::nullopt, 0}, Case{0, 2, 1000, 1, 1},
                        Case{0, 0, 1000, std::nullopt, 0}, Case{0, 2, 0, std::nullopt, 0}}) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(TrainingTimeEstimate::coarseToFineLevel(c.step, c.levels, c.perLevel, c.cap),
              c.level);
  }
}

// Recorded Vanilla runs on lavapipe, every 50th step: the mean splat count the run passes, the
// step's count, level and milliseconds, and the seconds the run really took after it. The flat
// growth rate made the early estimate 10 to 30 times too long, and timing the coarse levels made
// the full-size steps look three times as costly as they were.
struct RecordedStep {
  std::int32_t step;
  std::uint64_t meanSplats, splats;
  std::int32_t level;
  double ms, secondsLeft;
};

struct Recording {
  const char* name;
  std::int32_t totalSteps, densifyUntil, levels, stepsPerLevel;
  double megapixels;
  std::vector<RecordedStep> steps;
  std::vector<std::int32_t> checks;  // steps at which the estimate is held to the real time
};

// The demo's ball: 24 views of 160 x 120, 800 sparse points grown to 5178 splats by step 1000.
const Recording kBall{"ball", 2000, 1000, 2, 250, 0.0192,
                      {{50, 800, 800, 2, 89, 401},      {100, 800, 800, 2, 78, 398},
                       {150, 800, 800, 2, 81, 393},     {200, 800, 800, 2, 73, 390},
                       {250, 800, 800, 1, 74, 386},     {300, 800, 800, 1, 134, 379},
                       {350, 800, 800, 1, 125, 373},    {400, 800, 800, 1, 116, 367},
                       {450, 800, 800, 1, 152, 360},    {500, 800, 800, 0, 143, 352},
                       {550, 800, 800, 0, 339, 335},    {600, 810, 1338, 0, 312, 320},
                       {650, 1338, 1338, 0, 328, 303},  {700, 1354, 2170, 0, 317, 288}},
                      {100, 200, 500, 700}};

// The demo clip's room: 24 frames of 318 x 239, 3912 sparse points grown to 26054 splats.
const Recording kRoom{"room", 2000, 1000, 2, 250, 0.076002,
                      {{50, 3912, 3912, 2, 145, 620},     {100, 3912, 3912, 2, 135, 613},
                       {150, 3912, 3912, 2, 140, 606},    {200, 3912, 3912, 2, 186, 597},
                       {250, 3912, 3912, 1, 148, 589},    {300, 3912, 3912, 1, 307, 574},
                       {350, 3912, 3912, 1, 377, 555},    {400, 3912, 3912, 1, 367, 537},
                       {450, 3912, 3912, 1, 350, 519},    {500, 3912, 3912, 0, 293, 505},
                       {550, 3912, 3912, 0, 314, 489},    {600, 3960, 6349, 0, 326, 473},
                       {650, 6349, 6349, 0, 386, 453},    {700, 6438, 10838, 0, 373, 435}},
                      {100, 200, 500, 700}};

TEST(TrainingTimeEstimate, EarlyInASmallVanillaRunTheEstimateIsNearTheTimeItTakes) {
  for (const Recording* run : {&kBall, &kRoom}) {
    TrainingTimeEstimate estimate = vanilla(run->totalSteps, run->densifyUntil, 3000);
    estimate.splatCap = 745654;
    estimate.megapixels = run->megapixels;
    estimate.overhead = 1.5;
    estimate.levelAt = [run](std::int32_t step) {
      return TrainingTimeEstimate::coarseToFineLevel(step, run->levels, run->stepsPerLevel,
                                                     std::nullopt);
    };
    for (const RecordedStep& at : run->steps) {
      estimate.observe(at.step, at.meanSplats, at.level, at.ms);
      if (std::find(run->checks.begin(), run->checks.end(), at.step) == run->checks.end())
        continue;
      SCOPED_TRACE(testing::Message() << run->name << " at step " << at.step);
      const auto result = estimate.estimate(at.step, at.splats);
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->rough);
      EXPECT_LT(result->seconds, 2.0 * at.secondsLeft);
      EXPECT_GT(result->seconds, at.secondsLeft / 2.0);
    }
  }
}

}  // namespace
}  // namespace vesk
