// Held-out PSNR a training run reaches on the synthetic ball (24 ring cameras, every 8th view held
// out), for each technique: before the first step and after 1000, 3000 and 7000 steps of one
// 7000-step run, scored on the GPU as the engine scores a finished run.
//
// Run: bench_train_quality [vanilla|mcmc|both] [width height] [splat budget]
//      (default both, 96 x 72 views, a budget of 10000 splats for either technique)
//
// With --scene pov it trains on a realistic scene instead (bench/support/pov_quality.cpp):
//      bench_train_quality --scene pov [--folder DIR] [--views 48] [--size 640x480]
//                          [--steps 7000] [--resolution 320,native] [--technique vanilla,mcmc]
//                          [--budget N] [--background black|random|sky] [--schedule N]
//                          [--reset-every N] [--camera-refinement 1] [--tag name]
//                          [--far-floor 0.1]  (the solve plus points on the floor beyond the
//                                              ring, placed from the rendered geometry, on rings
//                                              spaced by that fraction of their radius)
#include "core/technique.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/dataset.h"
#include "gs/train/trainer.h"
#include "mesh/trainer_exports.h"
#include "bench/support/pov_quality.h"
#include "selfcheck/synthetic_dataset.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeldOutEvery = 8;
constexpr int kSparsePoints = 800;

// The synthetic views as a loaded dataset would hold them: views 0, 8 and 16 held out, the
// sparse points an even sample of the true splats in their own colours.
std::unique_ptr<vesk::gs::Dataset> qualityDataset(int width, int height) {
  vesk::SyntheticDatasetOptions options;
  options.width = width;
  options.height = height;
  options.sparsePoints = kSparsePoints;
  const vesk::SyntheticDataset synthetic = vesk::makeSyntheticDataset(options);
  auto dataset = std::make_unique<vesk::gs::Dataset>();
  std::vector<std::array<float, 3>> centres;
  for (std::size_t v = 0; v < synthetic.cameras.size(); ++v) {
    auto view = std::make_unique<vesk::gs::TrainingView>();
    view->name = synthetic.names[v];
    view->camera = synthetic.cameras[v];
    view->image = synthetic.images[v];
    if (v % kHeldOutEvery == 0) {
      dataset->heldOut.push_back(std::move(view));
    } else {
      centres.push_back(view->camera.centre());
      dataset->training.push_back(std::move(view));
    }
  }
  const vesk::gs::SplatParams& truth = synthetic.truth;
  const std::int64_t count = std::min<std::int64_t>(kSparsePoints, truth.count);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t s = i * truth.count / count;
    for (int a = 0; a < 3; ++a) dataset->pointPositions.push_back(truth.means()[3 * s + a]);
    for (int c = 0; c < 3; ++c)
      dataset->pointColours.push_back(static_cast<std::uint8_t>(
          std::clamp(truth.shDc()[3 * s + c] * vesk::gs::kShC0 + 0.5f, 0.0f, 1.0f) * 255.0f + 0.5f));
  }
  std::array<float, 3> mean{0.0f, 0.0f, 0.0f};
  for (const auto& c : centres)
    for (int a = 0; a < 3; ++a) mean[a] += c[a] / static_cast<float>(centres.size());
  dataset->centre = mean;
  dataset->extent = vesk::gs::sceneRadius(centres, dataset->pointPositions);
  dataset->maxWidth = width;
  dataset->maxHeight = height;
  return dataset;
}

struct Row {
  std::string method;
  std::array<double, 4> psnr{};  // before, then after each checkpoint
  std::array<unsigned long long, 4> splats{};
  double seconds = 0.0;
};

constexpr std::array<int, 3> kCheckpoints{1000, 3000, 7000};

Row runOne(vesk::gs::VulkanContext& context, vesk::gs::KernelRegistry& registry,
           const vesk::gs::Dataset& dataset, vesk::gs::Technique technique, std::uint64_t budget) {
  vesk::gs::TrainerOptions options;
  options.technique = technique;
  options.iterations = kCheckpoints.back();
  options.splatBudget = budget;
  vesk::gs::Trainer trainer(context, registry, dataset, options, {});
  vesk::gs::TrainerExports exports(
      context, registry, trainer,
      {&trainer.exposureBuffer(), &trainer.skyBuffer(), &trainer.poseDeltas(), trainer.shDegreeFloor()});
  Row row;
  row.method = vesk::gs::techniqueName(technique);
  row.psnr[0] = exports.evaluateHeldOut().psnr;
  row.splats[0] = trainer.liveSplats();
  const Clock::time_point start = Clock::now();
  int step = 0;
  for (std::size_t k = 0; k < kCheckpoints.size(); ++k) {
    while (step < kCheckpoints[k]) {
      trainer.step(false);
      ++step;
    }
    row.psnr[k + 1] = exports.evaluateHeldOut().psnr;
    row.splats[k + 1] = trainer.liveSplats();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  %s: step %d, held-out PSNR %.2f dB, %llu splats, %.0f s\n", row.method.c_str(), step,
                row.psnr[k + 1], row.splats[k + 1], seconds);
    std::fflush(stdout);
  }
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--scene") return vesk::bench::povQualityMain(argc, argv);
  const std::string which = argc > 1 ? argv[1] : "both";
  const int width = argc > 3 ? std::atoi(argv[2]) : 96;
  const int height = argc > 3 ? std::atoi(argv[3]) : 72;
  const std::uint64_t budget = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10000;
  std::vector<vesk::gs::Technique> techniques;
  if (which == "both" || which == "vanilla") techniques.push_back(vesk::gs::Technique::Vanilla);
  if (which == "both" || which == "mcmc") techniques.push_back(vesk::gs::Technique::MCMC);
  if (techniques.empty() || width < 16 || height < 16) {
    std::fprintf(stderr, "usage: bench_train_quality [vanilla|mcmc|both] [width height] [splat budget]\n");
    return 2;
  }

  int status = 0;
  vesk::gs::prepareVulkanLoader();
  vesk::gs::VulkanContext& context = vesk::gs::openVulkanContext();
  {
    vesk::gs::KernelRegistry registry(context);
    std::printf("device: %s\n", context.info().describe().c_str());
    const auto dataset = qualityDataset(width, height);
    std::printf("synthetic ball, %zu training and %zu held-out views at %dx%d, %llu sparse points, budget %llu\n",
                dataset->training.size(), dataset->heldOut.size(), width, height,
                static_cast<unsigned long long>(dataset->pointCount()), static_cast<unsigned long long>(budget));
    std::fflush(stdout);
    std::vector<Row> rows;
    for (const vesk::gs::Technique technique : techniques) {
      try {
        rows.push_back(runOne(context, registry, *dataset, technique, budget));
      } catch (const std::exception& e) {
        std::printf("  %s refused: %s\n", vesk::gs::techniqueName(technique).c_str(), e.what());
        status = 1;
      }
    }
    std::printf("\nheld-out PSNR, dB (live splats)\n");
    std::printf("%-8s %16s %16s %16s %16s %8s\n", "method", "initial", "1000 steps", "3000 steps", "7000 steps",
                "seconds");
    for (const Row& row : rows) {
      std::printf("%-8s", row.method.c_str());
      for (std::size_t k = 0; k < row.psnr.size(); ++k) {
        char cell[40];
        std::snprintf(cell, sizeof cell, "%.2f (%llu)", row.psnr[k], row.splats[k]);
        std::printf(" %16s", cell);
      }
      std::printf(" %8.0f\n", row.seconds);
    }
  }
  vesk::gs::closeVulkanContext();
  return status;
}
