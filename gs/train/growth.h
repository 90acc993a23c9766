#pragma once

#include "gs/gpu/transfer.h"
#include "gs/train/focus_region.h"
#include "gs/train/model_buffers.h"
#include "files/splat_params.h"
#include "gs/train/step_stats.h"
#include "gs/train/trainer_options.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Changing the number and placement of splats during training. Growth works on host copies of
// the splats and their Adam moments and uploads the result; it runs on the trainer's thread
// between steps, while the GPU is idle.
namespace vesk::gs {

// Input of one Vanilla clone/split/prune pass.
struct DensifyParams {
  float threshold = 0.0002f;         // mean gradient a splat must exceed to grow
  float cloneSizeFraction = 0.01f;   // of sceneScale: no larger is cloned, larger is split
  float pruneSizeFraction = 0.1f;    // of sceneScale: larger is pruned when pruneLarge; beyond
                                     // sceneScale from sceneCentre, of the splat's distance
  float minOpacity = 0.005f;         // fainter is pruned
  float sceneScale = 1.0f;
  bool pruneLarge = false;
  std::uint64_t splatCap = 0;        // 0: no cap
  const FocusRegion* focus = nullptr;
  std::array<float, 3> sceneCentre{0.0f, 0.0f, 0.0f};  // the cameras' mean centre
};

struct DensifyCounts {
  std::uint64_t cloned = 0;
  std::uint64_t split = 0;
  std::uint64_t pruned = 0;

  bool operator==(const DensifyCounts&) const = default;
};

// Clones small splats and splits large ones whose mean gradient exceeds the threshold, then
// prunes faint (and, with pruneLarge, oversized) ones. gradSum and gradHits hold one float a
// splat. rng is the trainer's SplitMix64 state, advanced by the split children's offsets.
DensifyCounts densifyVanilla(SplatParams& splats, SplatMoments& moments, const std::vector<float>& gradSum,
                             const std::vector<float>& gradHits, const DensifyParams& params, std::uint64_t& rng);

// Caps every opacity at value (clamped to [1e-6, 0.999999]) and clears the opacity moments.
void resetOpacity(SplatParams& splats, SplatMoments& moments, float value);

// Both Adam moments of splat i become 0 in all six groups.
void clearMoments(SplatMoments& moments, std::uint64_t i);

// Mean gradient of each splat: gradSum / max(1, gradHits).
std::vector<float> meanGradients(const std::vector<float>& gradSum, const std::vector<float>& gradHits,
                                 std::uint64_t n);

// What the trainer lends growth for one call. The callables stand for the trainer's own
// operations: reserve remakes the model (and drops the render-only view renderer), foldExposure
// folds the mean exposure into a host copy, updateFilter3D recomputes the 3D filter.
struct GrowthHost {
  Transfer& transfer;
  ModelBuffers& model;
  const TrainerOptions& options;  // normalised by the trainer
  std::uint64_t splatCap = 0;
  std::uint64_t mcmcStart = 0;
  std::int32_t refineInterval = 100;
  std::int32_t opacityResetInterval = 3000;
  float sceneScale = 1.0f;
  std::uint64_t& rng;
  std::function<void(std::uint64_t)> reserve;
  std::function<void(SplatParams&)> foldExposure;
  std::function<void()> updateFilter3D;
  std::function<void(const std::string&)> log;  // may be empty
  std::array<float, 3> sceneCentre{0.0f, 0.0f, 0.0f};  // the dataset's centre
};

// Growth for step s of either technique; writes the growth line into stats.note when it ran.
void densifySplats(std::int32_t step, StepStats& stats, GrowthHost& host);

// Downloads the live splats with their moments and repairs diverged ones, logging
// "step <s>: reset <d> diverged splats" when there were any.
void downloadForGrowth(std::int32_t step, GrowthHost& host, SplatParams& splats, SplatMoments& moments);
// Uploads the host copy (the live count becomes its count), growing the model first when it
// does not fit, then zero-fills the gradient statistics.
void uploadAfterGrowth(GrowthHost& host, SplatParams& splats, SplatMoments& moments);

}  // namespace vesk::gs
