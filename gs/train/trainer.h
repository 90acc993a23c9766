#pragma once

#include "files/image.h"
#include "files/scene_look.h"
#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/dataset.h"
#include "gs/train/model_buffers.h"
#include "gs/train/photometric_loss.h"
#include "gs/train/renderer.h"
#include "gs/train/step_stats.h"
#include "gs/train/trainer_options.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::gs {

// Where a view's guidance map or mask lies: chunk index (-1 for none) and word offset.
struct GuidanceSlot {
  std::int32_t chunk = -1;
  std::uint32_t offset = 0;
};

// Coarse-to-fine level of step s: max(0, numDownscales − s / schedule), capped when a cap is
// given; 0 without downscales.
std::int32_t trainingLevel(std::int32_t step, std::int32_t numDownscales, std::int32_t schedule,
                           std::optional<std::int32_t> levelCap);
// SH degree of step s: min(s / interval, shDegree) (shDegree when interval ≤ 0), raised to the
// floor when one is given.
std::int32_t activeShDegree(std::int32_t step, std::int32_t shDegree, std::int32_t interval,
                            std::optional<std::int32_t> floor);
// A fresh epoch: 0..views−1 shuffled from the end with SplitMix64 draws on rng.
std::vector<std::uint64_t> shuffledViewOrder(std::uint64_t views, std::uint64_t& rng);
// The random background of step s: three SplitMix64 values of a sequence seeded by the step and
// the seed (not the trainer's generator), each at least 0.0001.
std::array<float, 3> randomBackgroundColour(std::int32_t step, std::uint64_t seed);

// One training run of a splat scene on the GPU. Made by the engine on its worker thread once the
// dataset is loaded (the dataset, context and registry must outlive it); step() is called on
// that thread until the iterations are done. The only other thread is the prefetch task that
// downscales the next step's image; the destructor waits for it.
class Trainer {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // Normalises the options, checks the GPU memory budget before any large buffer is made
  // (throwing vesk::Error with a sentence for the user when the run cannot fit), makes the
  // initial splats, packs guidance maps and masks, and logs the start line through log.
  Trainer(const VulkanContext& context, KernelRegistry& kernels, const Dataset& dataset,
          const TrainerOptions& options, LogSink log);
  ~Trainer();
  Trainer(const Trainer&) = delete;
  Trainer& operator=(const Trainer&) = delete;

  // One step: view, level, render, loss and backward, statistics, Adam, noise; one submission.
  StepStats step(bool evaluate);
  // Called by the engine while paused, so that a pause does not count as a step interval.
  void pauseClock() { lastStepTime_.reset(); }

  // Writes the run's checkpoint (splats, moments and learned state) to path.
  void saveCheckpoint(const std::string& path);
  // Loads the checkpoint at path into this freshly made trainer, whose options the checkpoint
  // was applied to; throws vesk::Error with a sentence for the user when it cannot continue.
  void resume(const std::string& path);

  // Position learning rate at step s.
  double learningRate(std::int32_t step) const;
  // Records the six "adam" dispatches over the live splats.
  void adamStep(ComputeRecorder& recorder, std::int32_t step);
  // The camera with the view's refined pose change applied.
  ViewCamera cameraForView(const ViewCamera& camera, std::uint64_t view) const;
  // Makes the model and the training renderer hold that many splats.
  void reserve(std::uint64_t splats);
  // Recomputes the 3D filter from the training cameras (nothing without antialiasing).
  void updateFilter3D();
  // Growth every refineEvery steps; may write the step's note.
  void densify(std::int32_t step, StepStats& stats);

  const TrainerOptions& options() const { return options_; }
  const Dataset& dataset() const { return dataset_; }
  std::int32_t stepsTaken() const { return step_; }
  std::uint64_t splatCap() const { return splatCap_; }
  std::uint64_t mcmcStart() const { return mcmcStart_; }
  std::int32_t refineInterval() const { return refineInterval_; }
  std::int32_t opacityResetInterval() const { return opacityResetInterval_; }
  float sceneScale() const { return sceneScale_; }
  std::uint64_t liveSplats() const { return model_.count; }
  ModelBuffers& model() { return model_; }
  const ModelBuffers& model() const { return model_; }
  Transfer& transfer() { return transfer_; }
  // Held-out scoring renders on this one, so a finished run needs no second training renderer.
  Renderer& trainingRenderer() { return renderer_; }
  ComputeRecorder& recorder() { return recorder_; }
  const std::vector<GuidanceSlot>& depthSlots() const { return depthSlots_; }
  const std::vector<GuidanceSlot>& normalSlots() const { return normalSlots_; }
  const std::vector<GuidanceSlot>& maskSlots() const { return maskSlots_; }
  std::size_t depthChunkCount() const { return depthChunks_.size(); }
  std::size_t maskChunkCount() const { return maskChunks_.size(); }
  const VulkanContext& context() const { return context_; }
  KernelRegistry& kernels() { return kernels_; }
  // The per-view appearance and pose state (empty buffers while their option is off), for the
  // exports and the checkpoint.
  GpuBuffer& exposureBuffer() { return exposure_; }
  GpuBuffer& skyBuffer() { return sky_; }
  GpuBuffer& toneGridBuffer() { return toneGrids_; }
  GpuBuffer& posesBuffer() { return poses_; }
  std::vector<float>& poseDeltas() { return poseDeltas_; }
  const std::vector<float>& poseDeltas() const { return poseDeltas_; }
  std::vector<std::int32_t>& toneSteps() { return toneSteps_; }
  std::int32_t& skySteps() { return skySteps_; }
  std::uint64_t rngState() const { return rng_; }
  const std::vector<std::uint64_t>& viewOrder() const { return viewOrder_; }
  std::uint64_t viewOrderPosition() const { return orderPos_; }
  std::optional<std::int32_t> levelCap() const { return levelCap_; }
  std::optional<std::int32_t> shDegreeFloor() const { return shDegreeFloor_; }
  bool hasExposure() const { return !exposure_.empty(); }
  bool hasToneGrids() const { return !toneGrids_.empty(); }
  bool hasSky() const { return !sky_.empty(); }
  bool hasPoses() const { return !poses_.empty(); }

  // Continuing from a checkpoint keeps the level and the SH degree from going back.
  void setLevelCap(std::optional<std::int32_t> cap) { levelCap_ = cap; }
  void setShDegreeFloor(std::optional<std::int32_t> floor) { shDegreeFloor_ = floor; }
  void setStepsTaken(std::int32_t steps) { step_ = steps; }

  // The scene look previews and exports use; the engine writes its own after construction.
  SceneLook look;

 private:
  struct Prefetch {
    std::int32_t step = 0;
    std::uint64_t view = 0;
    std::int32_t level = 0;
    std::future<RGB8Image> image;
  };

  void checkMemoryBudget(std::uint64_t& splatsThatFit);
  void packGuidance();
  void makeViewState();
  // Builds the step's loss inputs (appearance, guidance, focus, mask, poses, sky) and records the
  // loss and the backward pass.
  void recordLossAndBackward(const ViewCamera& camera, std::uint64_t view, std::int32_t degree,
                             const LossWeights& weights, const std::array<float, 3>& background,
                             bool computeLoss, const std::array<float, 3>& focusCentre, float focusRadius,
                             float focusBoost, bool absolute, bool posesOn);

  const VulkanContext& context_;
  KernelRegistry& kernels_;
  const Dataset& dataset_;
  TrainerOptions options_;
  LogSink log_;
  ComputeRecorder recorder_;
  Transfer transfer_;
  Renderer renderer_;
  std::unique_ptr<Renderer> viewRenderer_;
  ModelBuffers model_;
  GpuBuffer exposure_;
  GpuBuffer absGrad_;
  GpuBuffer toneGrids_, toneGridsM_, toneGridsV_;
  std::vector<std::int32_t> toneSteps_;
  GpuBuffer poses_;
  GpuBuffer poseRow_;
  std::vector<float> poseDeltas_;  // 6 a view: rotation vector, then translation
  GpuBuffer sky_, skyM_, skyV_;
  std::int32_t skySteps_ = 0;
  std::vector<GpuBuffer> depthChunks_, normalChunks_, maskChunks_;
  std::vector<GuidanceSlot> depthSlots_, normalSlots_, maskSlots_;
  std::uint64_t rng_ = 0;
  std::vector<std::uint64_t> viewOrder_;
  std::uint64_t orderPos_ = std::numeric_limits<std::uint64_t>::max();
  std::optional<Prefetch> prefetch_;
  RGB8Image levelImage_;
  std::int32_t step_ = 0;
  std::optional<std::int32_t> levelCap_;
  std::optional<std::int32_t> shDegreeFloor_;
  std::uint64_t splatCap_ = 0;
  std::int32_t refineInterval_ = 1;
  std::int32_t opacityResetInterval_ = 1;
  float sceneScale_ = 1.0f;
  std::uint64_t mcmcStart_ = 0;
  std::int32_t largestWidth_ = 0;  // of the training views
  std::int32_t largestHeight_ = 0;
  std::optional<std::int64_t> lastStepTime_;  // steady clock, nanoseconds
  std::deque<double> stepMs_;                 // at most 50 recent intervals
};

}  // namespace vesk::gs
