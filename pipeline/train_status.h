#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// The engine's record of the current or last training run. A value: readers take copies.
struct TrainStatus {
  enum class State : std::int32_t {
    Idle = 0,        // no run since the engine started or the scene was cleared
    Loading = 1,     // dataset, guidance maps, checkpoint and trainer being prepared
    Training = 2,    // the step loop runs
    Paused = 3,      // the step loop waits for the pause request to be withdrawn
    Evaluating = 4,  // held-out views are rendered and scored
    Exporting = 5,   // the results are written
    Done = 6,
    Failed = 7,   // text holds the error
    Stopped = 8,  // stopped before the first step, while loading, or early with an export
  };

  struct LossPoint {
    std::int32_t step = 0;
    float loss = 0.0f;
    bool operator==(const LossPoint&) const = default;
  };

  State state = State::Idle;
  std::int32_t technique = 1;  // 0 Vanilla, 1 MCMC
  std::int32_t step = 0;
  std::int32_t totalSteps = 0;
  std::uint64_t splats = 0;
  double msPerStep = 0.0;       // the trainer's recent average
  double elapsedSeconds = 0.0;  // time spent paused left out
  float loss = 0.0f;            // the last loss read back
  float trainPsnr = 0.0f;       // of that step's training view; 0 when it gave none
  bool hasLoss = false;
  std::int32_t shDegree = 0;
  std::int32_t level = 0;  // coarse-to-fine level; 0 is full resolution
  std::string text;
  std::vector<LossPoint> lossHistory;  // in step order
  float heldOutPsnr = 0.0f;  // dB, mean over the held-out views
  float heldOutSsim = 0.0f;
  float heldOutL1 = 0.0f;
  std::int32_t heldOutViews = 0;
  bool hasHeldOut = false;
  std::string scenePath;            // the splat PLY the run wrote; empty if none
  std::int32_t resumedFrom = 0;     // checkpoint step continued from; 0 for a fresh run
  double guidanceProgress = -1.0;   // fraction of the depth and normal estimation; -1 none
  double guidanceSecondsLeft = -1.0;
  double secondsLeft = -1.0;        // of the training; -1 unknown
  bool secondsLeftRough = false;    // readers print a rough estimate with a leading "~"
  // Before the first step: the share done of what text names (images loading, maps being
  // estimated) and the seconds it still needs; -1 when there is none or it is not known.
  double stepFraction = -1.0;
  double firstStepEstimate = -1.0;
  std::string colliderFailure;      // why a requested collider was not written; empty otherwise
  std::string texturedMeshFailure;  // the same for the textured mesh

  bool operator==(const TrainStatus&) const = default;
};

// "Idle", "Loading", "Training", "Paused", "Evaluating", "Exporting", "Done", "Failed",
// "Stopped"; empty for any other value. The same words are a training report's result.
const char* trainStateName(TrainStatus::State state);

// Loading to Exporting: a run is going on.
bool isRunActive(TrainStatus::State state);

}  // namespace vesk
