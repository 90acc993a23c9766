// Time of one training step (render, loss, backward, Adam: one submission) on seeded synthetic
// views at two image sizes and two splat counts.
//
// Run: bench_train_step [steps]   (default 20 timed steps after 5 untimed ones)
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
#include <memory>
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

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  vesk::gs::prepareVulkanLoader();
  vesk::gs::VulkanContext& context = vesk::gs::openVulkanContext();
  {
    vesk::gs::KernelRegistry registry(context);
    std::printf("device: %s\n\n", context.info().describe().c_str());
    std::printf("%8s %10s %12s %10s\n", "splats", "size", "ms a step", "tile hits");
    struct Size {
      int width, height;
    };
    for (const Size size : {Size{160, 120}, Size{320, 240}})
      for (int count : {10000, 100000}) {
        const auto dataset = benchDataset(count, size.width, size.height);
        vesk::gs::TrainerOptions options;
        options.technique = vesk::gs::Technique::Vanilla;
        options.iterations = 1000;
        options.splatBudget = static_cast<std::uint64_t>(count);
        options.numDownscales = 0;
        options.refineEvery = 100000;  // growth would change the count being timed
        vesk::gs::Trainer trainer(context, registry, *dataset, options, {});
        for (int s = 0; s < 5; ++s) trainer.step(false);
        vesk::gs::StepStats stats;
        const Clock::time_point start = Clock::now();
        for (int s = 0; s < steps; ++s) stats = trainer.step(false);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / steps;
        const std::string sizeText = std::to_string(size.width) + "x" + std::to_string(size.height);
        std::printf("%8d %10s %12.2f %10d\n", count, sizeText.c_str(), ms, stats.tileHits);
        std::fflush(stdout);
      }
  }
  vesk::gs::closeVulkanContext();
  return 0;
}
