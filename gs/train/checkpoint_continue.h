#pragma once

#include "gs/train/checkpoint.h"
#include "gs/train/trainer_options.h"

#include <cstdint>
#include <string>

// The checks made before a run continues from its checkpoint: same technique, steps left, and a
// run that goes back along its growth schedule when the splat budget was raised.
namespace vesk::gs {

// The sentence shown when the checkpoint has no steps left for that many iterations.
std::string continueBlockedMessage(const CheckpointInfo& info, std::int32_t iterations);

// Empty when a run with these options can continue the checkpoint at path; otherwise the one
// sentence that says why not. The checkpoint's recorded run is applied to options either way
// once its header reads and the technique matches.
std::string checkContinueFromCheckpoint(const std::string& path, TrainerOptions& options);

}  // namespace vesk::gs
