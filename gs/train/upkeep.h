#pragma once

#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "gs/train/model_buffers.h"
#include "files/splat_params.h"
#include "gs/train/trainer_options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Keeping a training run's model consistent between steps: the exposure fold, repair of
// diverged splats, the MCMC schedule's target and checkpoint saving. All run on the trainer's
// thread while the GPU is idle.
namespace vesk::gs {

// Moves the mean per-view exposure correction (exposure: views × 19 floats, gains then offsets
// first) into the splat colours and renormalises every view's correction, so that each view
// renders as before. Returns false, changing nothing, when the corrections are already neutral
// or a mean gain is at most 0.2.
bool foldExposure(std::vector<float>& exposure, std::uint64_t views, SplatParams& splats);

// The same on the trainer's "exposure" buffer: downloads it, folds into the host copy and
// uploads the renormalised records. Nothing when the buffer is empty or there are no views.
void foldExposureIntoColours(Transfer& transfer, GpuBuffer& exposure, std::uint64_t views, SplatParams& splats);

// Folds into the live splats on the GPU (moments untouched): before meshes, held-out
// evaluation, exposure reports and checkpoints.
void normaliseExposure(Transfer& transfer, GpuBuffer& exposure, std::uint64_t views, ModelBuffers& model);

// Replaces every splat with a non-finite value by a tiny invisible one in place: non-finite
// values and the splat's moments become 0, log-scales -8, w 1, opacity logit -20. Returns how
// many splats it replaced.
std::uint64_t resetDivergedSplats(SplatParams& splats, SplatMoments& moments);

// The live count the MCMC schedule aims at for a step.
std::uint64_t mcmcSplatTarget(std::int32_t step, std::int32_t iterations, float growUntil, std::uint64_t mcmcStart,
                              std::uint64_t splatCap);

// The live splats (no moments), with the run's SH degree.
SplatParams downloadLiveSplats(Transfer& transfer, const ModelBuffers& model, std::int32_t shDegree);

// What a checkpoint stores beside the splats, lent by the trainer. Buffers that do not exist
// are null or empty.
struct CheckpointSource {
  const TrainerOptions& options;  // normalised by the trainer
  std::int32_t step = 0;
  std::uint64_t splatCap = 0;
  std::uint64_t mcmcStart = 0;
  std::uint64_t rng = 0;
  float sceneScale = 1.0f;
  std::uint64_t cameraFingerprint = 0;
  std::uint64_t imageFingerprint = 0;
  std::uint64_t views = 0;  // training views
  const std::vector<std::uint64_t>& viewOrder;
  std::uint64_t orderPos = 0;
  std::optional<std::int32_t> levelCap;
  std::optional<std::int32_t> shDegreeFloor;
  GpuBuffer* exposure = nullptr;  // folded before saving
  const GpuBuffer* poses = nullptr;
  const GpuBuffer* toneGrids = nullptr;
  const GpuBuffer* toneGridsM = nullptr;
  const GpuBuffer* toneGridsV = nullptr;
  const std::vector<std::int32_t>* toneSteps = nullptr;
  const GpuBuffer* sky = nullptr;
  const GpuBuffer* skyM = nullptr;
  const GpuBuffer* skyV = nullptr;
  std::int32_t skySteps = 0;
};

// Folds the exposure, downloads the live splats with their moments and the learned extras and
// writes the checkpoint through a ".partial" file beside path; a failed write throws
// vesk::Error and leaves the previous checkpoint as it was.
void saveTrainingCheckpoint(const std::string& path, Transfer& transfer, ModelBuffers& model,
                            const CheckpointSource& source);

}  // namespace vesk::gs
