/*
 * Checks how a training run picks up from a saved checkpoint: which recorded settings it takes
 * over, at which step it resumes and when it is refused. The first tests work on headers built in
 * memory, applying them to a run's options and then asking for the resume step. The last one
 * writes real checkpoint files into a temporary directory and compares the returned message, where
 * an empty string means the run may go on.
 */
#include "gs/train/checkpoint_continue.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

// Describes a finished run, with iterations equal to step. Technique 0 is Vanilla and 1 is MCMC;
// the fixed values are the ones the tests later look for in the options.
CheckpointInfo checkpointAt(std::uint32_t technique, std::uint32_t step, std::uint64_t splats, std::uint64_t cap) {
  CheckpointInfo info;
  info.valid = true;
  info.header.technique = technique;
  info.header.step = step;
  info.header.iterations = step;
  info.header.splats = splats;
  info.header.splatCap = cap;
  info.header.mcmcStart = 150000;
  info.header.shDegree = 3;
  info.header.numDownscales = 2;
  info.header.resolutionSchedule = 2333;
  info.header.seed = 99;
  return info;
}

// A budget of 0 means no limit for Vanilla and an automatic budget for MCMC.
TrainerOptions optionsFor(Technique technique, std::int32_t iterations, std::uint64_t budget) {
  TrainerOptions options;
  options.technique = technique;
  options.iterations = iterations;
  options.splatBudget = budget;
  return options;
}

TEST(CheckpointContinue, ResumeStepFollowsTheGrowthSchedule) {
  struct Case {
    const char* name;
    CheckpointInfo info;
    TrainerOptions options;
    bool pastGrowth;
    std::int32_t step;
  };
  // A run goes back to an earlier step only if growth had ended at the cap and the new budget
  // leaves room for more splats. At 300000 of 500000 splats growth was not held by the cap, so
  // that run stays at step 7000. From the same MCMC checkpoint, a budget of 600000 resumes
  // earlier, at 7000, than one of 500000, at 9000.
  const Case cases[] = {
      // 480000 ≥ 0.95 × 500000: the cap stopped growth, so a run without a limit goes back.
      {"vanilla at its cap", checkpointAt(0, 7000, 480000, 500000), optionsFor(Technique::Vanilla, 7000, 0), true, 2000},
      {"vanilla short of its cap", checkpointAt(0, 7000, 300000, 500000), optionsFor(Technique::Vanilla, 7000, 0),
       false, 7000},
      {"vanilla with a larger budget", checkpointAt(0, 7000, 480000, 500000),
       optionsFor(Technique::Vanilla, 7000, 960000), true, 500 + 1500},
      {"vanilla budget no larger", checkpointAt(0, 7000, 480000, 500000), optionsFor(Technique::Vanilla, 7000, 500000),
       true, 7000},
      {"mcmc budget doubled", checkpointAt(1, 30000, 300000, 300000), optionsFor(Technique::MCMC, 30000, 600000), true,
       7000},
      {"mcmc same budget", checkpointAt(1, 30000, 300000, 300000), optionsFor(Technique::MCMC, 30000, 300000), true,
       30000},
      // The automatic budget for 30000 iterations is 500000.
      {"mcmc automatic budget", checkpointAt(1, 30000, 300000, 300000), optionsFor(Technique::MCMC, 30000, 0), true,
       9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because applyTo changes the options. It has to run before resumeStep, as it replaces
    // the 0 of an automatic MCMC budget with the actual number.
    TrainerOptions options = c.options;
    c.info.applyTo(options);
    EXPECT_EQ(c.info.pastGrowth(), c.pastGrowth);
    EXPECT_EQ(c.info.resumeStep(options), c.step);
  }
}

TEST(CheckpointContinue, ApplyToTakesTheRecordedRun) {
  CheckpointInfo info = checkpointAt(1, 100, 200000, 200000);
  // A recorded degree above 3 must come out as 3.
  info.header.shDegree = 7;
  info.header.resolutionSchedule = 0;
  TrainerOptions options = optionsFor(Technique::MCMC, 30000, 0);
  options.resolutionSchedule = 55;
  info.applyTo(options);
  EXPECT_EQ(options.shDegree, 3);
  EXPECT_EQ(options.resolutionSchedule, 55);  // 0 recorded: keep the run's own
  EXPECT_EQ(options.numDownscales, 2);
  EXPECT_EQ(options.seed, 99u);
  EXPECT_EQ(options.mcmcStartSplats, 150000u);
  EXPECT_EQ(options.splatBudget, 500000u);

  TrainerOptions small = optionsFor(Technique::Vanilla, 7000, 1000);
  info.applyTo(small);
  EXPECT_EQ(small.splatBudget, 200000u);  // never below the splats it holds
  // No limit stays no limit: the 0 is not raised to the 200000 splats held, unlike the budget of
  // 1000 above.
  TrainerOptions unlimited = optionsFor(Technique::Vanilla, 7000, 0);
  info.applyTo(unlimited);
  EXPECT_EQ(unlimited.splatBudget, 0u);
}

// Gives each test a directory named after it, so tests do not see each other's checkpoints.
class CheckContinueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vesk_continue_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Removes what an interrupted earlier run may have left, since the first check relies on there
    // being no checkpoint.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "checkpoint.vesk").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sizes the parameters to the header's splat count so that the two agree in the file. A second
  // save replaces the checkpoint of the first.
  void save(const CheckpointInfo& info) {
    SplatParams params;
    params.resize(static_cast<std::int64_t>(info.header.splats));
    writeCheckpoint(file_, info.header, {}, params, {}, {});
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(CheckContinueTest, RefusalsAndTheAppliedRun) {
  TrainerOptions options = optionsFor(Technique::MCMC, 7000, 0);
  EXPECT_EQ(checkContinueFromCheckpoint(file_, options),
            "Continue from checkpoint is on, but there is no readable checkpoint.vesk in output/. Turn it off to "
            "train from the start.");

  // 400 splats are below 0.95 × 500 = 475, so this run stopped growing by itself. That is why the
  // later refusal says a larger budget would add none.
  save(checkpointAt(0, 2000, 400, 500));
  EXPECT_EQ(checkContinueFromCheckpoint(file_, options),
            "The checkpoint was trained with Vanilla; continue it with the same technique, or train from the start.");

  TrainerOptions vanilla = optionsFor(Technique::Vanilla, 7000, 0);
  // On success the options are also filled from the header, as the next two checks show.
  EXPECT_EQ(checkContinueFromCheckpoint(file_, vanilla), "");
  EXPECT_EQ(vanilla.seed, 99u);
  EXPECT_EQ(vanilla.resolutionSchedule, 2333);

  TrainerOptions fewer = optionsFor(Technique::Vanilla, 2000, 0);
  EXPECT_EQ(checkContinueFromCheckpoint(file_, fewer),
            "The checkpoint is already at step 2000 and 2000 iterations are asked for. Set more than 2000 "
            "iterations to continue training it. It stopped adding splats on its own at 400, short of its budget, so "
            "a larger budget would add none.");

  // Here the splats fill the cap of 1000 and the same budget is asked for, so the message offers a
  // larger budget as a second way to continue.
  save(checkpointAt(1, 7000, 1000, 1000));
  TrainerOptions mcmc = optionsFor(Technique::MCMC, 7000, 1000);
  EXPECT_EQ(checkContinueFromCheckpoint(file_, mcmc),
            "The checkpoint is already at step 7000 and 7000 iterations are asked for. Set more than 7000 "
            "iterations, or a larger splat budget, to continue training it.");
}

}  // namespace
}  // namespace vesk::gs
