/*
 * Saves a trainer's whole state to a checkpoint and restores it into a newly constructed trainer.
 * Resuming refuses a mismatched technique, a finished run or a different camera solve before it
 * changes the trainer. It then takes over the stored schedule, makes room, and uploads the splats
 * with their moments. Per-view state returns only if the image list is the same, because it is
 * indexed by view. Finally the level cap, SH floor, step and generator state are set, so that the
 * next step carries on from there.
 */
#include "platform/error.h"
#include "core/technique.h"
#include "gs/train/checkpoint.h"
#include "gs/train/checkpoint_continue.h"
#include "gs/train/trainer.h"
#include "gs/train/upkeep.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

// Uploads values into buffer when it exists and holds them all; false otherwise.
bool uploadIfFits(Transfer& transfer, GpuBuffer& buffer, const std::vector<float>& values) {
  const std::uint64_t bytes = values.size() * sizeof(float);
  // A buffer larger than the values is accepted, and its tail keeps what it held.
  if (buffer.empty() || values.empty() || buffer.size() < bytes) return false;
  transfer.upload(buffer, values.data(), bytes);
  return true;
}

}  // namespace

void Trainer::saveCheckpoint(const std::string& path) {
  // State whose option is off is passed as null, decided by whether its buffer is empty. The tone
  // steps follow the grid buffer, since the vector alone does not show that the option is on. The
  // options are the normalised ones, with the schedule in force.
  saveTrainingCheckpoint(path, transfer_, model_,
                         {.options = options_,
                          .step = step_,
                          .splatCap = splatCap_,
                          .mcmcStart = mcmcStart_,
                          .rng = rng_,
                          .sceneScale = sceneScale_,
                          .cameraFingerprint = dataset_.solveFingerprint(),
                          .imageFingerprint = dataset_.imageListFingerprint(),
                          .views = dataset_.training.size(),
                          .viewOrder = viewOrder_,
                          .orderPos = orderPos_,
                          .levelCap = levelCap_,
                          .shDegreeFloor = shDegreeFloor_,
                          .exposure = exposure_.empty() ? nullptr : &exposure_,
                          .poses = poses_.empty() ? nullptr : &poses_,
                          .toneGrids = toneGrids_.empty() ? nullptr : &toneGrids_,
                          .toneGridsM = toneGridsM_.empty() ? nullptr : &toneGridsM_,
                          .toneGridsV = toneGridsV_.empty() ? nullptr : &toneGridsV_,
                          .toneSteps = toneGrids_.empty() ? nullptr : &toneSteps_,
                          .sky = sky_.empty() ? nullptr : &sky_,
                          .skyM = skyM_.empty() ? nullptr : &skyM_,
                          .skyV = skyV_.empty() ? nullptr : &skyV_,
                          .skySteps = skySteps_});
}

void Trainer::resume(const std::string& path) {
  SplatParams splats;
  SplatMoments moments;
  CheckpointExtension extension;
  CheckpointExtras extras;
  CheckpointInfo info;
  info.header = readCheckpoint(path, splats, moments, extension, extras);
  info.valid = true;
  const CheckpointHeader& header = info.header;
  TrainerOptions& o = options_;

  // Any nonzero stored technique counts as MCMC here.
  if ((header.technique != 0) != (o.technique == Technique::MCMC))
    throw Error("The checkpoint was trained with " +
                techniqueName(static_cast<Technique>(static_cast<std::int32_t>(header.technique))) +
                "; continue it with the same technique, or train from the start.");
  // The step to continue from can lie before the saved one, for example when the splat budget has
  // been raised. It is worked out before the checkpoint's schedule overwrites the options below.
  const std::int32_t s = info.resumeStep(o);
  if (s >= o.iterations) throw Error(continueBlockedMessage(info, o.iterations));
  // A fingerprint of 0 means none was stored, so the check is skipped.
  if (extension.cameraFingerprint != 0 && extension.cameraFingerprint != dataset_.solveFingerprint())
    throw Error(
        "The checkpoint belongs to an earlier camera solve: the cameras have been solved again since it was saved, "
        "and its splats no longer line up with them. Train from the start.");

  // The image level and SH degree are functions of the step and these values, so the checkpoint's
  // replace the ones the constructor chose. A stored schedule of 0 keeps the trainer's own.
  if (header.resolutionSchedule != 0) o.resolutionSchedule = header.resolutionSchedule;
  o.numDownscales = header.numDownscales;
  o.shDegree = std::clamp(header.shDegree, 0, 3);
  o.seed = header.seed;

  const std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, splats.count));
  // The checkpoint's splats are all kept, even when they exceed the cap this trainer worked out.
  splatCap_ = std::max(splatCap_, n);
  std::uint64_t room = std::max(model_.capacity, n);
  if (o.technique == Technique::MCMC)
    mcmcStart_ = std::min(splatCap_, header.mcmcStart);
  else
    room = std::max(room, std::min(n + n / 2, splatCap_));
  if (model_.capacity < room) reserve(room);  // drops the view renderer too

  // Must follow reserve(), which sizes the model's buffers for these splats.
  model_.upload(transfer_, splats, &moments);
  model_.count = n;
  // The growth statistics are a sum and a hit count per splat, so they are restored as a pair or
  // both start from zero; mixing them would give wrong averages.
  if (extras.gradSum.size() == n && extras.gradHits.size() == n && n > 0) {
    transfer_.upload(model_.gradSum, extras.gradSum.data(), n * sizeof(float));
    transfer_.upload(model_.gradHits, extras.gradHits.data(), n * sizeof(float));
  } else {
    transfer_.fill(model_.gradSum, 0);
    transfer_.fill(model_.gradHits, 0);
  }

  const std::uint64_t views = dataset_.training.size();
  // A stored fingerprint of 0 counts as different images, so the per-view state then starts
  // afresh.
  const bool sameImages = extension.imageFingerprint != 0 && extension.imageFingerprint == dataset_.imageListFingerprint();
  if (sameImages) {
    // An index outside the present views would read past the dataset. The empty order is tested
    // separately because all_of accepts it.
    const bool orderFits = std::all_of(extras.viewOrder.begin(), extras.viewOrder.end(),
                                       [&](std::uint32_t v) { return v < views; });
    if (!extras.viewOrder.empty() && orderFits) {
      viewOrder_.assign(extras.viewOrder.begin(), extras.viewOrder.end());
      // 0xFFFFFFFF (did not fit) is past the end, so the next step draws a new order.
      orderPos_ = extension.orderPos;
    }
    const bool viewsMatch = extension.views == views;
    // 19 floats make one view's exposure record; any other layout is left at its initial values.
    if (viewsMatch && extension.exposureFloats == 19 && extras.exposure.size() == views * 19)
      uploadIfFits(transfer_, exposure_, extras.exposure);
    // The upload is part of the condition, so the CPU copy changes only if the GPU records did and
    // the two stay in agreement.
    if (viewsMatch && extras.poses.size() == views * kCheckpointPoseFloats &&
        uploadIfFits(transfer_, poses_, extras.poses)) {
      poseDeltas_.assign(views * 6, 0.0f);
      // The first six floats of each pose record are the pose change itself; the rest of the
      // record stays on the GPU.
      for (std::uint64_t v = 0; v < views; ++v)
        std::copy_n(extras.poses.begin() + static_cast<std::ptrdiff_t>(v * kCheckpointPoseFloats), 6,
                    poseDeltas_.begin() + static_cast<std::ptrdiff_t>(v * 6));
    }
    const std::size_t gridFloats = views * kCheckpointToneGridFloats;
    // Every size is checked before the first upload, so grids, moments and step counts are
    // restored together or not at all. This is also why the results of the uploads below need no
    // check.
    if (viewsMatch && !toneGrids_.empty() && extras.toneGrids.size() == gridFloats &&
        extras.toneGridsM.size() == gridFloats && extras.toneGridsV.size() == gridFloats &&
        extras.toneSteps.size() == views && toneGrids_.size() >= gridFloats * sizeof(float) &&
        toneGridsM_.size() >= gridFloats * sizeof(float) && toneGridsV_.size() >= gridFloats * sizeof(float)) {
      uploadIfFits(transfer_, toneGrids_, extras.toneGrids);
      uploadIfFits(transfer_, toneGridsM_, extras.toneGridsM);
      uploadIfFits(transfer_, toneGridsV_, extras.toneGridsV);
      toneSteps_ = extras.toneSteps;
    }
  }
  const std::size_t skyBytes = kCheckpointSkyFloats * sizeof(float);
  // The sky is shared by all views, so it is restored even if the image list changed. As with the
  // tone grids, it is all or nothing.
  if (!sky_.empty() && extras.sky.size() == kCheckpointSkyFloats && extras.skyM.size() == kCheckpointSkyFloats &&
      extras.skyV.size() == kCheckpointSkyFloats && sky_.size() >= skyBytes && skyM_.size() >= skyBytes &&
      skyV_.size() >= skyBytes) {
    uploadIfFits(transfer_, sky_, extras.sky);
    uploadIfFits(transfer_, skyM_, extras.skyM);
    uploadIfFits(transfer_, skyV_, extras.skyV);
    skySteps_ = extras.skySteps;
  }
  // Stays silent when the checkpoint stored no image fingerprint, since a change cannot then be
  // told.
  if (extension.imageFingerprint != 0 && !sameImages && log_)
    log_("The training images are not the ones the checkpoint was trained on (held-out views changed): the order of "
         "views and any exposure corrections start over.");

  // The constructor computed the filter for the initial splats, which the upload has replaced.
  updateFilter3D();

  // Going back along the schedule must not shrink the images or the SH degree already reached.
  const std::optional<std::int32_t> storedCap =
      extension.levelCap != 0 ? std::optional<std::int32_t>(static_cast<std::int32_t>(extension.levelCap - 1))
                              : std::nullopt;
  // Both values are stored plus one, so that 0 can mean none: a stored 1 is a limit of 0, and a
  // stored 3 is a limit of 2.
  const std::optional<std::int32_t> storedFloor =
      extension.shDegreeFloor != 0
          ? std::optional<std::int32_t>(static_cast<std::int32_t>(extension.shDegreeFloor - 1))
          : std::nullopt;
  std::optional<std::int32_t> cap = storedCap;
  std::optional<std::int32_t> floor = storedFloor;
  const std::int64_t savedStep = header.step;
  // Suppose the run was saved at step 3000 and goes back to 1500, with 2 downscales, a schedule of
  // 1500 and an SH interval of 1000. The saved step had reached level 0 and degree 3, while step
  // 1500 alone would give level 1 and degree 1. The cap of 0 and floor of 3 hold what was reached.
  if (s < savedStep) {
    const std::int64_t schedule = std::max(1, o.resolutionSchedule);
    const std::int32_t level =
        o.numDownscales < 1 ? 0
                            : static_cast<std::int32_t>(std::max<std::int64_t>(0, o.numDownscales - savedStep / schedule));
    const std::int32_t degree =
        o.shDegreeInterval > 0
            ? static_cast<std::int32_t>(std::min<std::int64_t>(savedStep / o.shDegreeInterval, o.shDegree))
            : o.shDegree;
    // A lower level means larger images, so the smaller cap wins, while for the SH degree the
    // larger floor wins.
    cap = storedCap ? std::min(level, *storedCap) : level;
    floor = storedFloor ? std::max({*storedFloor, degree, 0}) : std::max(degree, 0);
  }
  levelCap_ = cap;
  // A floor of 0 would change nothing, so it is left unset.
  if (floor && *floor >= 1) shDegreeFloor_ = floor;

  step_ = s;
  // Later view shuffles continue the saved random sequence and do not repeat the one begun from
  // the seed.
  rng_ = header.rngState;

  if (log_) {
    log_("Continuing from the checkpoint at step " + std::to_string(header.step) + " (" + std::to_string(n) +
         " splats) towards " + std::to_string(o.iterations));
    // Going back adds work: from step 1500 towards 7000 the run trains 5500 more steps, not the
    // 4000 left after a save at 3000.
    if (s < savedStep)
      log_("The splat budget is larger than the checkpoint's (" + std::to_string(header.splatCap) + " -> " +
           std::to_string(splatCap_) + "): the run goes back to step " + std::to_string(s) +
           " of its schedule, where a run of this size would hold " + std::to_string(n) + " splats, and trains " +
           std::to_string(o.iterations - s) + " steps from there. Images stay at the size it had reached.");
  }
}

}  // namespace vesk::gs
