// Time of one training step (render, loss, backward, Adam: one submission) on seeded synthetic
// views, for both techniques at three image sizes and three splat counts. Steps are timed at SH
// degree 3 with growth held off, so every timed step renders the same count.
//
// Run: bench_train_step [steps] [warm-up]   (default 10 timed steps after 3 untimed ones)
//      bench_train_step --profile [steps] [warm-up]
//   GPU time of every kernel, copy and fill of a step, from timestamp queries, for the default
//   technique at 320x240 with 50k splats and at 640x480 with 100k; the remainder of the step's
//   wall time is host work, submission and waits.
#include "core/technique.h"
#include "gs/gpu/gpu_profile.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/dataset.h"
#include "gs/train/trainer.h"
#include "selfcheck/synthetic_scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Four views of the synthetic scene's camera, shifted sideways, over a smooth test image; the
// scene's splat centres are the sparse points, so the trainer starts with count splats.
std::unique_ptr<vesk::gs::Dataset> benchDataset(int count, int width, int height) {
  const vesk::SyntheticScene scene = vesk::makeSyntheticScene(count, width, height, 7);
  auto dataset = std::make_unique<vesk::gs::Dataset>();
  for (int v = 0; v < 4; ++v) {
    auto view = std::make_unique<vesk::gs::TrainingView>();
    view->name = "view" + std::to_string(v);
    view->camera = scene.camera;
    view->camera.translation[0] += 0.1f * static_cast<float>(v);
    view->image = vesk::makeTestImage(width, height);
    dataset->training.push_back(std::move(view));
  }
  dataset->pointPositions = scene.model.means();
  dataset->pointColours.assign(static_cast<std::size_t>(count) * 3, 128);
  dataset->centre = scene.camera.centre();
  dataset->extent = 3.0f;
  dataset->maxWidth = width;
  dataset->maxHeight = height;
  return dataset;
}

vesk::gs::TrainerOptions benchOptions(vesk::gs::Technique technique, int count) {
  vesk::gs::TrainerOptions options;
  options.technique = technique;
  options.iterations = 1000;
  options.splatBudget = static_cast<std::uint64_t>(count);
  options.mcmcStartSplats = static_cast<std::uint64_t>(count);  // MCMC starts at its whole budget
  options.numDownscales = 0;
  options.shDegreeInterval = 1;   // degree 3 from the fourth step on
  options.refineEvery = 100000;  // growth and relocation would change the count being timed
  return options;
}

// Steps of one size under the recorder's timestamps; prints where a step's time goes.
void profileCase(vesk::gs::VulkanContext& context, vesk::gs::KernelRegistry& registry, int width, int height,
                 int count, int steps, int warmUp) {
  const vesk::gs::TrainerOptions defaults;
  const auto technique = static_cast<vesk::gs::Technique>(defaults.technique);
  const auto dataset = benchDataset(count, width, height);
  vesk::gs::Trainer trainer(context, registry, *dataset, benchOptions(technique, count), {});
  for (int s = 0; s < warmUp; ++s) trainer.step(false);
  vesk::gs::GpuProfile profile;
  if (!trainer.recorder().setProfile(&profile)) {
    std::printf("%dx%d, %d splats: this device has no compute timestamps\n\n", width, height, count);
    return;
  }
  vesk::gs::StepStats stats;
  const Clock::time_point start = Clock::now();
  for (int s = 0; s < steps; ++s) stats = trainer.step(false);
  const double stepMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / steps;
  trainer.recorder().setProfile(nullptr);

  std::printf("%s %dx%d, %d splats, %d tile hits: %.2f ms a step (mean of %d)\n",
              vesk::gs::techniqueName(technique).c_str(), width, height, count, stats.tileHits, stepMs, steps);
  std::printf("  %-44s %8s %10s %7s\n", "kernel", "calls", "ms", "share");
  for (const vesk::gs::GpuProfileEntry& e : profile.entries())
    std::printf("  %-44s %8.1f %10.3f %6.1f%%\n", e.label.c_str(), static_cast<double>(e.calls) / steps,
                e.ms / steps, 100.0 * e.ms / steps / stepMs);
  const double gpuMs = profile.totalMs() / steps;
  std::printf("  %-44s %8s %10.3f %6.1f%%\n", "(all GPU commands)", "", gpuMs, 100.0 * gpuMs / stepMs);
  std::printf("  %-44s %8s %10.3f %6.1f%%\n\n", "(host work, submission and waits)", "", stepMs - gpuMs,
              100.0 * (stepMs - gpuMs) / stepMs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool profiling = argc > 1 && std::strcmp(argv[1], "--profile") == 0;
  if (profiling) {
    --argc;
    ++argv;
  }
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int warmUp = argc > 2 ? std::max(3, std::atoi(argv[2])) : 3;
  vesk::gs::prepareVulkanLoader();
  vesk::gs::VulkanContext& context = vesk::gs::openVulkanContext();
  if (profiling) {
    {
      vesk::gs::KernelRegistry registry(context);
      std::printf("device: %s\n", context.info().describe().c_str());
      std::printf("SH degree 3, full resolution, per step\n\n");
      try {
        profileCase(context, registry, 320, 240, 50000, steps, warmUp);
        profileCase(context, registry, 640, 480, 100000, steps, warmUp);
      } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
      }
    }
    vesk::gs::closeVulkanContext();
    return 0;
  }
  {
    vesk::gs::KernelRegistry registry(context);
    std::printf("device: %s\n", context.info().describe().c_str());
    std::printf("%d timed steps after %d untimed ones, SH degree 3, full resolution\n\n", steps, warmUp);
    std::printf("%-8s %8s %8s %12s %10s %8s\n", "method", "size", "splats", "ms a step", "tile hits", "live");
    struct Size {
      int width, height;
    };
    for (const vesk::gs::Technique technique : {vesk::gs::Technique::Vanilla, vesk::gs::Technique::MCMC})
      for (const Size size : {Size{160, 120}, Size{320, 240}, Size{640, 480}})
        for (int count : {10000, 100000, 300000}) {
          const std::string method = vesk::gs::techniqueName(technique);
          const std::string sizeText = std::to_string(size.width) + "x" + std::to_string(size.height);
          std::printf("%-8s %8s %8d ", method.c_str(), sizeText.c_str(), count);
          std::fflush(stdout);
          try {
            const auto dataset = benchDataset(count, size.width, size.height);
            vesk::gs::Trainer trainer(context, registry, *dataset, benchOptions(technique, count), {});
            for (int s = 0; s < warmUp; ++s) trainer.step(false);
            vesk::gs::StepStats stats;
            const Clock::time_point start = Clock::now();
            for (int s = 0; s < steps; ++s) stats = trainer.step(false);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count() / steps;
            // Vanilla caps its count at what fits rather than refusing; "live" shows that.
            std::printf("%12.2f %10d %8llu\n", ms, stats.tileHits,
                        static_cast<unsigned long long>(trainer.liveSplats()));
          } catch (const std::exception& e) {
            std::printf("refused: %s\n", e.what());
          }
          std::fflush(stdout);
        }
  }
  vesk::gs::closeVulkanContext();
  return 0;
}
