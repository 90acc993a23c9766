#pragma once

#include "core/technique.h"
#include "gs/train/focus_region.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::gs {

// The options of one training run, held by value in the engine's training job and copied whole
// into the trainer. Defaults are the trainer's; the job builder copies the project's settings
// over the fields that have one.
struct TrainerOptions {
  Technique technique = Technique::MCMC;
  std::int32_t iterations = 7000;
  std::int32_t shDegree = 3;             // highest SH degree trained
  std::int32_t shDegreeInterval = 1000;  // steps per increase of the active SH degree
  std::int32_t numDownscales = 2;        // coarse-to-fine levels: images start halved this often
  std::int32_t resolutionSchedule = 0;   // steps per level; 0: derived by the trainer
  float ssimWeight = 0.2f;
  std::int32_t refineEvery = 100;  // growth is considered on multiples of this step
  std::array<float, 3> background{0.0f, 0.0f, 0.0f};  // red, green, blue in 0..1
  std::uint64_t seed = 0;
  std::uint64_t splatBudget = 0;  // MCMC: the count aimed at; Vanilla: a bound; 0 automatic
  std::uint64_t mcmcStartSplats = 150000;
  float mcmcGrowUntil = 0.7f;       // fractions of the iterations
  float mcmcRelocateUntil = 0.85f;
  float mcmcNoiseScale = 40000.0f;
  float mcmcOpacityReg = 0.01f;
  float mcmcScaleReg = 0.01f;
  float mcmcMeansLr = 0.0002f;
  float mcmcMeansLrFinal = 0.000002f;
  float mcmcOpacityLr = 0.01f;
  std::int32_t refineStart = 500;  // Vanilla: first step of growth
  std::int32_t refineStop = 0;     // 0: derived by the trainer
  std::int32_t opacityResetEvery = 3000;
  float gradThreshold = 0.0002f;
  float cloneSizeFraction = 0.01f;  // of the scene scale
  float pruneSizeFraction = 0.1f;
  float minOpacity = 0.005f;
  float initialOpacity = 0.1f;
  float meansLr = 0.00016f;  // times the scene scale
  float meansLrFinal = 0.0000016f;
  float opacityLr = 0.05f;
  float scalesLr = 0.005f;
  float rotationsLr = 0.001f;
  float shLr = 0.0025f;           // SH degree-0 coefficients
  float shRestLrDivisor = 20.0f;  // higher coefficients learn at shLr divided by this
  bool fineGrowth = false;        // Vanilla only, as the next two
  bool occlusionGrowth = false;
  bool pacedGrowth = false;
  bool exposureCompensation = false;
  float exposureLr = 0.005f;
  float exposureLrFinal = 0.0005f;
  bool antialiasing = false;
  bool depthGuidance = false;
  float depthWeight = 1.0f;
  float depthWeightFinal = 0.01f;
  bool normalGuidance = false;
  float normalWeight = 0.1f;
  float normalSplatWeight = 0.0f;
  std::optional<FocusRegion> focusRegion;  // set by the training run when one is found
  float focusUntil = 0.6f;
  bool randomBackground = false;
  bool skyBackground = false;
  float skyLr = 0.005f;
  float skyRestLr = 0.0005f;
  bool sharperGrowth = false;  // Vanilla only
  float absGradThreshold = 0.0008f;
  bool cleanup = false;
  float spikeRatio = 5.0f;
  float spikeWeight = 0.1f;
  bool localTone = false;
  float toneLr = 0.002f;
  float toneSmoothWeight = 10.0f;
  bool cameraRefinement = false;
  float poseRotationLr = 0.017453292f;  // one degree in radians
  float poseTranslationLr = 0.01f;      // times the dataset's extent
  float poseStartFraction = 0.1f;
};

// The MCMC budget used when splatBudget is 0: 30000 below 1000 iterations, 100000 up to 15000,
// then rising by 40 a step to 500000 at 25000 and above.
inline std::uint64_t defaultSplatBudget(std::int32_t iterations) {
  if (iterations < 1000) return 30000;
  if (iterations <= 15000) return 100000;
  if (iterations >= 25000) return 500000;
  return static_cast<std::uint64_t>(40 * static_cast<std::int64_t>(iterations) - 500000);
}

// GPU bytes a run of that many splats on images of that many pixels needs, with training state:
// splats × 1265 + pixels × 276 + 384 MiB.
std::uint64_t estimateGpuBytes(std::uint64_t splats, std::uint64_t pixels);

// How many passes through the photos paced growth leaves between its growth steps and opacity
// resets: the photo count / 200 rounded half up, at least 1.
std::int32_t pacedGrowthSpacing(std::uint64_t photos);

// Bytes in GiB with one decimal and " GB" (3.5 × 2^30 bytes give "3.5 GB").
std::string formatGigabytes(std::uint64_t bytes);

}  // namespace vesk::gs
