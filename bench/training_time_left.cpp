// How close the training time left comes to the time a run then took: trains a dataset folder
// (images and a COLMAP model, as the engine loads it), records every step, and prints the
// estimate at 5, 10, 25 and 50 % of the run against the seconds that were really left.
//
// Run:    bench_training_time_left FOLDER vanilla|mcmc [steps] [resolution] [trace file]
//         (default 2000 steps at 320 pixels; the trace keeps what the estimate was fed)
// Replay: bench_training_time_left --replay TRACE
//         (the same table from a recorded run, so two builds of the estimate can be compared
//          on one run)
#include "core/technique.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/dataset.h"
#include "gs/train/trainer.h"
#include "gs/train/upkeep.h"
#include "pipeline/train_job.h"
#include "pipeline/training_time_estimate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the estimate is given before the first step; its two rules are kept as tables by step.
struct Setup {
  // Both tables hold one entry more than this, so the last step has its own: 2000 steps make 2001
  // entries.
  std::int32_t totalSteps = 0;
  std::int32_t densifyUntil = 0;
  std::int32_t densifyFrom = 500;
  std::uint64_t splatCap = 0;
  double megapixels = 0.0;
  // 0 for an MCMC run.
  std::int32_t resetInterval = 0;
  bool finerGrowth = false;
  double overhead = 0.0;
  bool planned = false;
  std::vector<std::int32_t> levels;     // by step, 0 .. totalSteps
  // Filled with zeros for a run that is not planned, so it is as long as levels in both cases.
  std::vector<std::uint64_t> plan;      // by step, when planned
};

// One finished step. The mean count, level and milliseconds feed the estimate, splats is the count
// it starts from when asked, and seconds serves only to work out the time really left.
struct StepRecord {
  std::int32_t step = 0;
  std::uint64_t meanSplats = 0;  // of the last 50 steps, as the engine passes it
  std::uint64_t splats = 0;
  std::int32_t level = 0;
  double ms = 0.0;
  double seconds = 0.0;  // since the first step began
};

// Builds a fresh estimate that has observed nothing. The lambdas hold their own copies of the
// tables, so the result does not depend on how long the setup lives.
vesk::TrainingTimeEstimate estimatorOf(const Setup& setup) {
  vesk::TrainingTimeEstimate estimator;
  estimator.totalSteps = setup.totalSteps;
  estimator.levelAt = [levels = setup.levels](std::int32_t step) {
    // A step outside the table gets its first or last entry. The table must hold at least one
    // entry, or the clamp's upper bound would fall below 0.
    return levels[static_cast<std::size_t>(std::clamp<std::int32_t>(step, 0, static_cast<std::int32_t>(levels.size()) - 1))];
  };
  // Left unset for an unplanned run, whose plan table holds nothing but zeros.
  if (setup.planned) {
    estimator.plannedSplatsAt = [plan = setup.plan](std::int32_t step) {
      return plan[static_cast<std::size_t>(std::clamp<std::int32_t>(step, 0, static_cast<std::int32_t>(plan.size()) - 1))];
    };
  }
  estimator.densifyUntil = setup.densifyUntil;
  estimator.densifyFrom = setup.densifyFrom;
  estimator.splatCap = setup.splatCap;
  estimator.megapixels = setup.megapixels;
  estimator.resetInterval = setup.resetInterval;
  estimator.finerGrowth = setup.finerGrowth;
  estimator.overhead = setup.overhead;
  return estimator;
}

// Feeds the recorded steps in order to a new estimate and stops at each share to compare. A run
// just trained and a replayed one both come through here.
void printTable(const Setup& setup, const std::vector<StepRecord>& steps) {
  if (steps.empty()) return;
  vesk::TrainingTimeEstimate estimator = estimatorOf(setup);
  // The clock reading of the last step stands for the length of the run.
  const double total = steps.back().seconds;
  std::printf("%6s %6s %10s %10s %8s %6s\n", "share", "step", "estimate", "real left", "ratio", "rough");
  std::size_t next = 0;
  const int shares[] = {5, 10, 25, 50};
  for (const StepRecord& record : steps) {
    // Runs before the skip below, so the estimate also sees the steps that print no row, but at
    // each share nothing that comes after it.
    estimator.observe(record.step, record.meanSplats, record.level, record.ms);
    // In whole steps: a run of 2000 has its rows at steps 100, 200, 500 and 1000. A record prints
    // one row at most, so in a very short run, where 10 steps give thresholds 0, 1, 2 and 5, a
    // share may have to wait for the next record.
    if (next >= std::size(shares) || record.step < setup.totalSteps * shares[next] / 100) continue;
    // Asked with the count of this very step, while observe was given the mean of the window.
    const auto estimate = estimator.estimate(record.step, record.splats);
    const double left = total - record.seconds;
    if (estimate) {
      // A ratio above 1 means the estimate was too long: 30 s estimated with 24 s left prints
      // 1.25.
      std::printf("%5d%% %6d %9.1fs %9.1fs %8.2f %6s\n", shares[next], record.step, estimate->seconds, left,
                  estimate->seconds / left, estimate->rough ? "yes" : "no");
    } else {
      std::printf("%5d%% %6d %10s %9.1fs\n", shares[next], record.step, "none", left);
    }
    // Moves on even when there was no estimate, so each share is tried once.
    ++next;
  }
  std::printf("run: %.1f s, %llu splats at the end\n", total,
              static_cast<unsigned long long>(steps.back().splats));
}

// Writes the setup on one line, then a line of level and plan for each step from 0 to totalSteps,
// then a line for each record. readTrace takes the values in this same order, so a field added
// here must be added there at the same place.
void writeTrace(const std::string& path, const Setup& setup, const std::vector<StepRecord>& steps) {
  std::ofstream out(path);
  out << setup.totalSteps << ' ' << setup.densifyUntil << ' ' << setup.densifyFrom << ' ' << setup.splatCap << ' '
      << setup.megapixels << ' ' << setup.resetInterval << ' ' << setup.finerGrowth
      << ' ' << setup.overhead << ' ' << setup.planned << '\n';
  // The plan column is written as 0 for an unplanned run, so each line has two numbers whatever
  // the technique.
  for (std::size_t s = 0; s < setup.levels.size(); ++s)
    out << setup.levels[s] << ' ' << (setup.planned ? setup.plan[s] : 0) << '\n';
  for (const StepRecord& r : steps)
    out << r.step << ' ' << r.meanSplats << ' ' << r.splats << ' ' << r.level << ' ' << r.ms << ' ' << r.seconds
        << '\n';
}

// Returns false when the setup or the two tables are incomplete. A file that ends after the tables
// is accepted with no steps, and printTable then prints nothing.
bool readTrace(const std::string& path, Setup& setup, std::vector<StepRecord>& steps) {
  std::ifstream in(path);
  if (!(in >> setup.totalSteps >> setup.densifyUntil >> setup.densifyFrom >> setup.splatCap >>
        setup.megapixels >> setup.resetInterval >> setup.finerGrowth >> setup.overhead >> setup.planned))
    return false;
  // The table length is not stored in the file but follows from totalSteps, so this has to come
  // after the first line is read.
  setup.levels.resize(static_cast<std::size_t>(setup.totalSteps) + 1);
  setup.plan.resize(setup.levels.size());
  for (std::size_t s = 0; s < setup.levels.size(); ++s)
    if (!(in >> setup.levels[s] >> setup.plan[s])) return false;
  // Reading stops at the first record that is not complete, and that one is not added.
  StepRecord r;
  while (in >> r.step >> r.meanSplats >> r.splats >> r.level >> r.ms >> r.seconds) steps.push_back(r);
  return true;
}

// Trains with the estimate's inputs recorded but no estimate running; the comparison is made
// afterwards from the records.
int train(const std::string& folder, vesk::gs::Technique technique, int iterations, int resolution,
          const std::string& tracePath) {
  vesk::gs::prepareVulkanLoader();
  vesk::gs::VulkanContext& context = vesk::gs::openVulkanContext();
  Setup setup;
  std::vector<StepRecord> steps;
  {
    // The block destroys the trainer, the dataset and the registry before the context they were
    // built on is closed. The setup and the records are declared outside it because the trace and
    // the table need them later.
    vesk::gs::KernelRegistry registry(context);
    const auto dataset = vesk::gs::loadDataset(folder, vesk::gs::DatasetOptions{resolution, false, 8}, {}, nullptr);
    // A new project's settings, as the Train stage hands them to the engine.
    vesk::TrainingSettings settings;
    settings.technique = technique;
    settings.iterations = iterations;
    const vesk::gs::TrainerOptions options = vesk::trainerOptionsFor(settings);
    vesk::gs::Trainer trainer(context, registry, *dataset, options, {});
    // The setup is taken from the options the trainer reports, not from those handed to it.
    const vesk::gs::TrainerOptions& trained = trainer.options();
    const bool mcmc = technique == vesk::gs::Technique::MCMC;

    // As the engine sets the estimate up for a run.
    setup.totalSteps = iterations;
    setup.densifyUntil = trained.refineStop;
    setup.densifyFrom = trained.refineStart;
    setup.splatCap = trainer.splatCap();
    // Counts the widest width by the tallest height: 320 by 240 gives 0.0768.
    setup.megapixels = static_cast<double>(dataset->maxWidth) * static_cast<double>(dataset->maxHeight) / 1e6;
    setup.resetInterval = mcmc ? 0 : trainer.opacityResetInterval();
    setup.finerGrowth = trained.fineGrowth;
    // Each kind of guidance adds 0.5, so a vanilla run with both gets 2.5.
    setup.overhead =
        mcmc ? 0.0 : 1.5 + (trained.depthGuidance ? 0.5 : 0.0) + (trained.normalGuidance ? 0.5 : 0.0);
    setup.planned = mcmc;
    // Runs up to and including the last step, which gives both tables the length that readTrace
    // expects.
    for (std::int32_t s = 0; s <= iterations; ++s) {
      setup.levels.push_back(trained.numDownscales > 0
                                 ? vesk::TrainingTimeEstimate::coarseToFineLevel(
                                       s, trained.numDownscales, trained.resolutionSchedule, trainer.levelCap())
                                 : 0);
      setup.plan.push_back(mcmc ? vesk::gs::mcmcSplatTarget(s, trained.iterations, trained.mcmcGrowUntil,
                                                           trainer.mcmcStart(), trainer.splatCap())
                                : 0);
    }
    std::printf("%s, %zu views at up to %dx%d, %llu splats to start, %d steps\n",
                vesk::gs::techniqueName(technique).c_str(), dataset->training.size(), dataset->maxWidth,
                dataset->maxHeight, static_cast<unsigned long long>(trainer.liveSplats()), iterations);
    // Shows the line before the long training starts, even when the output is a pipe.
    std::fflush(stdout);

    std::deque<std::uint64_t> window;
    // Started after loading and setting up, so the seconds cover training steps alone.
    const Clock::time_point start = Clock::now();
    while (trainer.stepsTaken() < iterations) {
      // The flag is true for every 50th step: with 49 taken, the step about to run is number 50.
      const vesk::gs::StepStats stats = trainer.step((trainer.stepsTaken() + 1) % 50 == 0);
      window.push_back(stats.splats);
      if (window.size() > 50) window.pop_front();
      StepRecord record;
      record.step = stats.step;
      // The window is never empty here, as the step's count has just gone in. Early steps average
      // what there is, and the division drops the fraction: 100, 101 and 103 give 101.
      record.meanSplats = std::accumulate(window.begin(), window.end(), std::uint64_t{0}) / window.size();
      record.splats = stats.splats;
      record.level = stats.level;
      record.ms = stats.msPerStep;
      // Read after the step has returned, so the time of the step itself is included.
      record.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      steps.push_back(record);
    }
  }
  vesk::gs::closeVulkanContext();
  if (!tracePath.empty()) writeTrace(tracePath, setup, steps);
  printTable(setup, steps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // A replay goes from the file straight to the table and opens no GPU context.
    if (argc == 3 && std::strcmp(argv[1], "--replay") == 0) {
      Setup setup;
      std::vector<StepRecord> steps;
      if (!readTrace(argv[2], setup, steps)) {
        std::fprintf(stderr, "%s is not a trace of this tool.\n", argv[2]);
        return 1;
      }
      printTable(setup, steps);
      return 0;
    }
    if (argc < 3) {
      std::fprintf(stderr, "usage: %s FOLDER vanilla|mcmc [steps] [resolution] [trace]\n       %s --replay TRACE\n",
                   argv[0], argv[0]);
      return 2;
    }
    // Any word other than mcmc trains vanilla.
    const auto technique =
        std::strcmp(argv[2], "mcmc") == 0 ? vesk::gs::Technique::MCMC : vesk::gs::Technique::Vanilla;
    // At least 10 steps; text that is not a number reads as 0 and so also becomes 10.
    const int iterations = argc > 3 ? std::max(10, std::atoi(argv[3])) : 2000;
    const int resolution = argc > 4 ? std::atoi(argv[4]) : 320;
    return train(argv[1], technique, iterations, resolution, argc > 5 ? argv[5] : "");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
