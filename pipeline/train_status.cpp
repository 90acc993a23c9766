/*
 * Gives the training run's states their names and tells which of them mean that a run is going on.
 */
#include "pipeline/train_status.h"

namespace vesk {

const char* trainStateName(TrainStatus::State state) {
  switch (state) {
    case TrainStatus::State::Idle: return "Idle";
    case TrainStatus::State::Loading: return "Loading";
    case TrainStatus::State::Training: return "Training";
    case TrainStatus::State::Paused: return "Paused";
    case TrainStatus::State::Evaluating: return "Evaluating";
    case TrainStatus::State::Exporting: return "Exporting";
    case TrainStatus::State::Done: return "Done";
    case TrainStatus::State::Failed: return "Failed";
    case TrainStatus::State::Stopped: return "Stopped";
  }
  return "";
}

bool isRunActive(TrainStatus::State state) {
  // Depends on the enum's numbering, Loading at 1 to Exporting at 5: a state inserted between them
  // counts as active, one added after Stopped does not.
  const auto value = static_cast<std::int32_t>(state);
  return value >= 1 && value <= 5;
}

}  // namespace vesk
