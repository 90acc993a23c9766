/*
 * Runs one optimisation step of splat training and records the GPU work for it. step() advances
 * step_, from which the schedules are computed, picks a photo and its camera, then records
 * projection, rasterising, loss and gradients, gradient statistics, Adam and, for MCMC, noise into
 * recorder_. Only after submitAndWait() does it read poses and loss back and let densify() change
 * the splat set. Pose corrections read back on one visit to a view reach its camera through
 * cameraForView() on the next.
 */
#include "gs/train/trainer.h"

#include "platform/error.h"
#include "gs/train/growth.h"
#include "gs/train/photometric_loss.h"
#include "gs/train/split_mix.h"
#include "gs/train/upkeep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

namespace vesk::gs {
namespace {

// Stride of one view's record in poses_. step() copies a whole record into poseRow_ but takes only
// its first six floats on the CPU.
constexpr std::uint64_t kPoseRecordBytes = 80;

// Handed to the kernel byte for byte, so field order and size must agree with the kernel's own
// declaration. The assertion catches padding or an added field, but not two swapped fields of the
// same size.
struct AdamConstants {
  std::uint32_t n;
  float lr, beta1, beta2, epsilon, bc1, bc2;
};
static_assert(sizeof(AdamConstants) == 28);

struct GradStatsConstants {
  std::uint32_t n, vanilla;
  float halfW, halfH;
  std::uint32_t skipZero;
};
static_assert(sizeof(GradStatsConstants) == 20);

// focus packs the centre and radius, intrinsics packs fx, fy, cx and cy: 16 + 16 + 6 × 4 = 56
// bytes.
struct GradStatsFocusConstants {
  std::array<float, 4> focus;
  std::array<float, 4> intrinsics;
  float halfW, halfH, boost;
  std::uint32_t n, vanilla, skipZero;
};
static_assert(sizeof(GradStatsFocusConstants) == 56);

// One kernel serves runs with and without a focus region here, so focusOn tells it which case
// applies.
struct GradStatsAbsConstants {
  std::array<float, 4> focus;
  std::array<float, 4> intrinsics;
  float boost, scale;
  std::uint32_t n, focusOn, skipZero;
};
static_assert(sizeof(GradStatsAbsConstants) == 52);

// The 64-bit seed travels as two words. A uint64 member would raise the alignment to 8 and pad the
// struct to 24 bytes.
struct NoiseConstants {
  std::uint32_t n, step, seedLow, seedHigh;
  float scale;
};
static_assert(sizeof(NoiseConstants) == 20);

// The steady clock keeps step times free of jumps when the system time is adjusted.
std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The focus terms of a step, in the stepped camera's coordinates.
struct StepFocus {
  // These defaults stand for a run without a focus region: zero radius and a neutral boost of 1.
  std::array<float, 3> centre{0.0f, 0.0f, 0.0f};
  float radius = 0.0f;
  float boost = 1.0f;
};

}  // namespace

double Trainer::learningRate(std::int32_t step) const {
  const bool mcmc = options_.technique == Technique::MCMC;
  const double a = mcmc ? options_.mcmcMeansLr : options_.meansLr;
  const double b = mcmc ? options_.mcmcMeansLrFinal : options_.meansLrFinal;
  const double scale = mcmc ? dataset_.extent : sceneScale_;
  // The floor avoids dividing by zero when the starting rate is 0; the final product is still 0,
  // because it is multiplied by a.
  const double perStep = std::pow(b / std::max(1e-12, a), 1.0 / options_.iterations);
  return std::pow(perStep, step) * (scale * a);
}

void Trainer::adamStep(ComputeRecorder& recorder, std::int32_t step) {
  const bool mcmc = options_.technique == Technique::MCMC;
  // The order must be that of the groups in model_.params, since the loop below pairs them by
  // index.
  const std::array<double, kSplatGroupCount> rates{
      learningRate(step),
      options_.scalesLr,
      options_.rotationsLr,
      mcmc ? options_.mcmcOpacityLr : options_.opacityLr,
      options_.shLr,
      static_cast<double>(options_.shLr) / options_.shRestLrDivisor};
  // Bias corrections for moments that start at zero; the second is already the square root. Step 1
  // gives 0.1 and about 0.0316. The step must be at least 1, as step 0 would make both zero.
  const double bc1 = 1.0 - std::pow(0.9, step);
  const double bc2 = std::sqrt(1.0 - std::pow(0.999, step));
  for (int g = 0; g < kSplatGroupCount; ++g) {
    // Counts floats, not splats, because the kernel handles each parameter on its own.
    const std::uint64_t n = model_.count * kSplatGroupFloats[g];
    const AdamConstants push{static_cast<std::uint32_t>(n), static_cast<float>(rates[g]), 0.9f, 0.999f, 1e-15f,
                             static_cast<float>(bc1), static_cast<float>(bc2)};
    recorder.dispatch("adam", {model_.params[g], model_.grad[g], model_.adamM[g], model_.adamV[g]}, &push,
                      sizeof push, n);
  }
}

// Applies a view's learned correction on top of its world-to-camera transform. The six floats are
// a rotation vector, whose length is the angle in radians, and a shift, so a point goes to Q(Rx +
// t) + shift.
ViewCamera Trainer::cameraForView(const ViewCamera& camera, std::uint64_t view) const {
  // Covers an empty poseDeltas_ too: without a stored correction the camera is returned as it
  // came.
  if (poseDeltas_.size() < 6 * (view + 1)) return camera;
  const float* d = poseDeltas_.data() + 6 * view;
  const double wx = d[0], wy = d[1], wz = d[2];
  const double angle = std::sqrt(wx * wx + wy * wy + wz * wz);
  const double shift = std::sqrt(double(d[3]) * d[3] + double(d[4]) * d[4] + double(d[5]) * d[5]);
  if (angle < 1e-9 && shift == 0.0) return camera;
  std::array<double, 9> q{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The axis is the vector divided by its length, so a vanishing angle keeps Q at the identity
  // while the shift still applies.
  if (angle > 1e-9) {
    const double kx = wx / angle, ky = wy / angle, kz = wz / angle;
    // Cross-product matrix of the axis, used in Rodrigues' formula Q = I + sin(angle) K + (1 -
    // cos(angle)) K². A quarter turn about z gives Q with rows (0, -1, 0), (1, 0, 0) and (0, 0,
    // 1).
    const std::array<double, 9> k{0, -kz, ky, kz, 0, -kx, -ky, kx, 0};
    std::array<double, 9> k2{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i) k2[3 * r + c] += k[3 * r + i] * k[3 * i + c];
    const double s = std::sin(angle), c1 = 1.0 - std::cos(angle);
    for (int i = 0; i < 9; ++i) q[i] += s * k[i] + c1 * k2[i];
  }
  ViewCamera out = camera;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (int i = 0; i < 3; ++i) sum += q[3 * r + i] * camera.rotation[3 * i + c];
      out.rotation[3 * r + c] = static_cast<float>(sum);
    }
    // The old translation is turned with the camera, while the shift is added unturned, in camera
    // axes.
    double t = d[3 + r];
    for (int i = 0; i < 3; ++i) t += q[3 * r + i] * camera.translation[i];
    out.translation[r] = static_cast<float>(t);
  }
  return out;
}

StepStats Trainer::step(bool evaluate) {
  const TrainerOptions& o = options_;
  const bool mcmc = o.technique == Technique::MCMC;

  const std::int64_t now = steadyNanoseconds();
  // Measured from the start of one step to the start of the next, so time spent between calls
  // counts and the first call adds nothing. The reported figure averages the last 50 intervals.
  if (lastStepTime_) {
    stepMs_.push_back(static_cast<double>(now - *lastStepTime_) / 1000000.0);
    while (stepMs_.size() > 50) stepMs_.pop_front();
  }
  lastStepTime_ = now;

  step_ += 1;
  const std::int32_t s = step_;

  const std::uint64_t views = dataset_.training.size();
  // Each pass visits every view once before reshuffling; an empty order also lands here. Drawing
  // from rng_ at this point ties the order to the saved generator state.
  if (orderPos_ >= viewOrder_.size()) {
    viewOrder_ = shuffledViewOrder(views, rng_);
    orderPos_ = 0;
  }
  const std::uint64_t view = viewOrder_[orderPos_];
  orderPos_ += 1;
  const TrainingView& trainingView = *dataset_.training[view];

  const std::int32_t level = trainingLevel(s, o.numDownscales, o.resolutionSchedule, levelCap_);
  ViewCamera camera = trainingView.cameraAtLevel(level);
  if (level > 0) {
    // The prefetched image is used only if step, view and level all match; otherwise, for instance
    // if the level cap has changed in between, it is loaded afresh.
    if (prefetch_ && prefetch_->step == s && prefetch_->view == view && prefetch_->level == level) {
      levelImage_ = prefetch_->image.get();
    } else {
      if (prefetch_ && prefetch_->image.valid()) prefetch_->image.wait();  // its result is dropped
      levelImage_ = trainingView.imageAtLevel(level);
    }
  }
  prefetch_.reset();
  const RGB8Image& truth = level > 0 ? levelImage_ : trainingView.image;

  // Nothing is prefetched across the end of a pass, because the next order is not drawn yet. Level
  // 0 needs no prefetch, as its image is used directly from the view.
  if (orderPos_ < viewOrder_.size() && o.numDownscales > 0) {
    const std::int32_t nextLevel = trainingLevel(s + 1, o.numDownscales, o.resolutionSchedule, levelCap_);
    if (nextLevel > 0) {
      const std::uint64_t nextView = viewOrder_[orderPos_];
      // The background task holds this plain pointer, so the dataset must keep the view alive
      // until the task has ended.
      const TrainingView* next = dataset_.training[nextView].get();
      prefetch_ = Prefetch{s + 1, nextView, nextLevel,
                           std::async(std::launch::async, [next, nextLevel] { return next->imageAtLevel(nextLevel); })};
    }
  }

  camera = cameraForView(camera, view);

  const std::int32_t degree = activeShDegree(s, o.shDegree, o.shDegreeInterval, shDegreeFloor_);
  // On other steps the loss is not read back, and stats.loss and stats.psnr keep their initial
  // values.
  const bool readBack = evaluate || s == 100 || s % 500 == 0;

  StepStats stats;
  stats.step = s;
  stats.shDegree = degree;
  stats.level = level;
  renderer_.setGroundTruth(truth);
  renderer_.dilation = trainingDilation(trainingView.photoScale);

  const std::uint32_t n = static_cast<std::uint32_t>(model_.count);
  const std::uint32_t tiles = renderer_.project(recorder_, model_, n, camera, degree);
  stats.tileHits = static_cast<std::int32_t>(tiles);

  std::array<float, 3> background = o.background;
  // A sky model takes the place of the background, so it also overrides the random colour.
  if (!sky_.empty()) background = {0.0f, 0.0f, 0.0f};
  else if (o.randomBackground) background = randomBackgroundColour(s, o.seed);
  renderer_.rasterize(recorder_, model_, n, camera, tiles, background.data(), sky_.empty() ? nullptr : &sky_);

  LossWeights weights;
  weights.ssimWeight = o.ssimWeight;
  const double liveCount = std::max<double>(1.0, static_cast<double>(n));
  if (mcmc) {
    // Both regularisers fade linearly to zero at 90% of the run: with 7000 iterations the factor
    // is 0.5 at step 3150 and 0 from 6300. Dividing by the splat count, and by three axes for
    // scale, keeps their strength independent of model size.
    const double c = std::max(0.0, 1.0 - s / (0.9 * o.iterations));
    weights.opacityReg = static_cast<float>(o.mcmcOpacityReg * c / liveCount);
    weights.scaleReg = static_cast<float>(o.mcmcScaleReg * c / (3.0 * liveCount));
  }

  StepFocus focus;
  if (o.focusRegion) {
    const auto& centre = o.focusRegion->centre;
    for (int r = 0; r < 3; ++r) {
      // Uses the corrected camera, so the region stays aligned with what is rendered.
      double v = camera.translation[r];
      for (int i = 0; i < 3; ++i) v += double(camera.rotation[3 * r + i]) * centre[i];
      focus.centre[r] = static_cast<float>(v);
    }
    focus.radius = o.focusRegion->radius;
    focus.boost = o.focusRegion->lossBoost;
  }
  const bool absolute = !mcmc && o.sharperGrowth && s < o.refineStop && !absGrad_.empty();
  // The start step is computed again in recordLossAndBackward(); change both together. The
  // defaults give 0.1 × 7000 = 700.
  const bool posesOn = !poses_.empty() &&
                       s >= std::max<std::int32_t>(1, static_cast<std::int32_t>(o.poseStartFraction * o.iterations));

  recordLossAndBackward(camera, view, degree, weights, background, readBack, focus.centre, focus.radius,
                        focus.boost, absolute, posesOn);

  // Recorded after the loss pass so that the row holds what that pass leaves in the record, and
  // only one view's row has to be read.
  if (posesOn) recorder_.copy(poses_, poseRow_, kPoseRecordBytes, view * kPoseRecordBytes, 0);

  const float width = static_cast<float>(camera.width), height = static_cast<float>(camera.height);
  const std::uint32_t skipZero = o.occlusionGrowth ? 1u : 0u;
  const std::uint32_t vanilla = mcmc ? 0u : 1u;
  if (absolute) {
    // The scale is half the geometric mean of the image sides: 1600 × 900 gives 1200 / 2 = 600.
    const GradStatsAbsConstants push{{focus.centre[0], focus.centre[1], focus.centre[2], focus.radius},
                                     {camera.fx, camera.fy, camera.cx, camera.cy},
                                     focus.boost,
                                     std::sqrt(width * height) / 2.0f,
                                     n,
                                     o.focusRegion ? 1u : 0u,
                                     skipZero};
    recorder_.dispatch("grad_stats_abs", {absGrad_, renderer_.valid, model_.gradSum, model_.gradHits, renderer_.uv},
                       &push, sizeof push, n);
  } else if (mcmc || s < o.refineStop) {
    if (o.focusRegion) {
      const GradStatsFocusConstants push{{focus.centre[0], focus.centre[1], focus.centre[2], focus.radius},
                                         {camera.fx, camera.fy, camera.cx, camera.cy},
                                         width / 2.0f,
                                         height / 2.0f,
                                         focus.boost,
                                         n,
                                         vanilla,
                                         skipZero};
      recorder_.dispatch("grad_stats_focus",
                         {renderer_.dUv, renderer_.valid, model_.gradSum, model_.gradHits, renderer_.uv}, &push,
                         sizeof push, n);
    } else {
      const GradStatsConstants push{n, vanilla, width / 2.0f, height / 2.0f, skipZero};
      recorder_.dispatch("grad_stats", {renderer_.dUv, renderer_.valid, model_.gradSum, model_.gradHits}, &push,
                         sizeof push, n);
    }
  }

  adamStep(recorder_, s);

  if (mcmc) {
    // Recorded after Adam, so the noise lands on the updated parameters. It shrinks with the
    // position rate: at extent 1 the defaults go from about 8 down to 0.08.
    const NoiseConstants push{n, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(o.seed & 0xFFFFFFFFu),
                              static_cast<std::uint32_t>(o.seed >> 32),
                              static_cast<float>(learningRate(s) * o.mcmcNoiseScale)};
    recorder_.dispatch("add_noise",
                       {model_.params[0], model_.params[1], model_.params[2], model_.params[3]}, &push, sizeof push,
                       n);
  }

  // The mapped pose row and the loss means are valid only once the recorded work has finished.
  recorder_.submitAndWait();

  if (posesOn) {
    const float* row = static_cast<const float*>(poseRow_.mapped());
    std::copy(row, row + 6, poseDeltas_.begin() + static_cast<std::ptrdiff_t>(6 * view));
  }

  if (readBack) {
    const std::array<double, 3> means = renderer_.lossMeans(camera);
    // Mixes the two error terms without the regularisers. Means of 0.05 and 0.9 at weight 0.2 give
    // 0.04 + 0.02 = 0.06.
    stats.loss = static_cast<float>((1.0 - o.ssimWeight) * means[0] + o.ssimWeight * (1.0 - means[2]));
    stats.psnr = static_cast<float>(psnrFromMse(means));
  }

  // Comes after the submit because growth may change the buffers the recorded work uses. From here
  // n may be stale, so the count is read from model_ again.
  if (s % o.refineEvery == 0) densify(s, stats);

  stats.splats = model_.count;
  if (!stepMs_.empty())
    stats.msPerStep = std::accumulate(stepMs_.begin(), stepMs_.end(), 0.0) / static_cast<double>(stepMs_.size());
  return stats;
}

// Fills LossInputs with the features that are on and leaves the rest at their defaults. Call it
// once a step: it advances the tone and sky counters that drive their bias corrections.
void Trainer::recordLossAndBackward(const ViewCamera& camera, std::uint64_t view, std::int32_t degree,
                                    const LossWeights& weights, const std::array<float, 3>& background,
                                    bool computeLoss, const std::array<float, 3>& focusCentre, float focusRadius,
                                    float focusBoost, bool absolute, bool posesOn) {
  const TrainerOptions& o = options_;
  const std::int32_t s = step_;
  const double t = static_cast<double>(s) / o.iterations;
  const std::uint32_t n = static_cast<std::uint32_t>(model_.count);
  const double live = std::max<double>(1.0, static_cast<double>(n));
  const TrainingView& trainingView = *dataset_.training[view];
  const std::uint32_t viewIndex = static_cast<std::uint32_t>(view);

  LossInputs in;
  if (!exposure_.empty()) {
    in.exposure = &exposure_;
    in.exposureView = viewIndex;
    // Geometric blend between the two rates: halfway through, the defaults give 0.005 × 0.1^0.5,
    // about 0.00158.
    in.exposureLearningRate = static_cast<float>(o.exposureLr * std::pow(o.exposureLrFinal / o.exposureLr, t));
  }
  // A negative chunk marks a view without an uploaded map; the host map must exist too, since its
  // size is read below.
  if (o.depthGuidance && view < depthSlots_.size() && depthSlots_[view].chunk >= 0 && trainingView.depth) {
    in.depthMaps = &depthChunks_[static_cast<std::size_t>(depthSlots_[view].chunk)];
    in.depthOffset = depthSlots_[view].offset;
    in.depthWidth = trainingView.depth->width;
    in.depthHeight = trainingView.depth->height;
    in.depthScale = trainingView.depthScale;
    in.depthShift = trainingView.depthShift;
    in.depthWeight = static_cast<float>(o.depthWeight * std::pow(o.depthWeightFinal / o.depthWeight, t));
  }
  if (o.normalGuidance && view < normalSlots_.size() && normalSlots_[view].chunk >= 0 && trainingView.normals) {
    in.normalMaps = &normalChunks_[static_cast<std::size_t>(normalSlots_[view].chunk)];
    in.normalOffset = normalSlots_[view].offset;
    in.normalWidth = trainingView.normals->width;
    in.normalHeight = trainingView.normals->height;
    in.normalWeight = o.normalWeight;
    in.flattenWeight = static_cast<float>(o.normalSplatWeight / live);
  }
  in.focusCentre = focusCentre;
  in.focusRadius = focusRadius;
  in.focusBoost = focusBoost;
  if (view < maskSlots_.size() && maskSlots_[view].chunk >= 0 && trainingView.mask) {
    in.masks = &maskChunks_[static_cast<std::size_t>(maskSlots_[view].chunk)];
    in.maskOffset = maskSlots_[view].offset;
    in.maskWidth = trainingView.mask->width;
    in.maskHeight = trainingView.mask->height;
  }
  if (absolute) in.absGrad = &absGrad_;
  if (o.cleanup) {
    // The clamp keeps the logarithm above zero for ratios of 1 or less. The default ratio of 5
    // gives about 1.609.
    in.spikeLogRatio = static_cast<float>(std::log(std::max(1.0001, static_cast<double>(o.spikeRatio))));
    in.spikeWeight = static_cast<float>(o.spikeWeight / live);
  }
  if (!toneGrids_.empty() && view < toneSteps_.size()) {
    // Counted per view, because a grid's moments advance only when its view is visited. On the
    // third visit the first correction is 1 - 0.9³ = 0.271, whatever the global step.
    const std::int32_t k = ++toneSteps_[view];
    in.toneGrids = &toneGrids_;
    in.toneGridsM = &toneGridsM_;
    in.toneGridsV = &toneGridsV_;
    in.toneGridView = viewIndex;
    // Combines a decay to 1% by the end of the run with a warm-up from about 1% over the first
    // 1000 steps; at step 500 the warm-up factor is 0.505.
    in.toneGridLearningRate =
        static_cast<float>(std::pow(0.01, t) * std::min(1.0, 0.01 + 0.99 * s / 1000.0) * o.toneLr);
    in.toneGridSmoothWeight = o.toneSmoothWeight;
    in.toneGridBias1 = static_cast<float>(1.0 - std::pow(0.9, k));
    in.toneGridBias2Sqrt = static_cast<float>(std::sqrt(1.0 - std::pow(0.999, k)));
  }
  if (posesOn) {
    const std::int32_t start = std::max<std::int32_t>(1, static_cast<std::int32_t>(o.poseStartFraction * o.iterations));
    const double r = std::min(1.0, static_cast<double>(s - start) / std::max(1, o.iterations - start));
    // Visits a view can expect times the mean of the decay 0.01^r, which is 0.99 / ln 100, about
    // 0.215. Dividing by it makes a view's rates add up to roughly the configured rate over the
    // run. With 6300 steps left and 100 views, q is 63 × 0.215, about 13.5. The floor of 1 keeps
    // rarely visited views from getting a larger rate.
    const double q = (static_cast<double>(o.iterations - start) /
                      std::max<double>(1.0, static_cast<double>(dataset_.training.size()))) *
                     0.99 / std::log(100.0);
    const double j = std::pow(0.01, r) / std::max(1.0, q);
    in.poses = &poses_;
    in.poseView = viewIndex;
    in.poseRotationLearningRate = static_cast<float>(o.poseRotationLr * j);
    in.poseTranslationLearningRate = static_cast<float>(o.poseTranslationLr * j * dataset_.extent);
  }
  if (!sky_.empty()) {
    // One counter is enough, as the views share a single sky that is updated on each step.
    const std::int32_t k = ++skySteps_;
    in.sky = &sky_;
    in.skyM = &skyM_;
    in.skyV = &skyV_;
    in.skyLearningRate = o.skyLr;
    in.skyRestLearningRate = o.skyRestLr;
    in.skyBias1 = static_cast<float>(1.0 - std::pow(0.9, k));
    in.skyBias2Sqrt = static_cast<float>(std::sqrt(1.0 - std::pow(0.999, k)));
  }
  renderer_.lossAndBackward(recorder_, model_, n, camera, degree, weights, background.data(), computeLoss, in);
}

// Gathers the trainer's state and callbacks for densifySplats(). The callbacks capture this, so
// the host must not outlive the trainer.
void Trainer::densify(std::int32_t step, StepStats& stats) {
  GrowthHost host{transfer_,        model_,         options_,    splatCap_, mcmcStart_, refineInterval_,
                  opacityResetInterval_, sceneScale_, rng_,      {},        {},         {},
                  log_};
  host.sceneCentre = dataset_.centre;
  host.reserve = [this](std::uint64_t splats) { reserve(splats); };
  host.updateFilter3D = [this] { updateFilter3D(); };
  host.foldExposure = [this](SplatParams& splats) {
    foldExposureIntoColours(transfer_, exposure_, dataset_.training.size(), splats);
  };
  densifySplats(step, stats, host);
}

}  // namespace vesk::gs
