#pragma once

#include "gs/train/trainer_options.h"

#include <string>

namespace vesk::gs {

// Empty when a run with these options can continue the checkpoint at path; otherwise the one
// sentence that says why not.
std::string checkContinueFromCheckpoint(const std::string& path, TrainerOptions& options);

}  // namespace vesk::gs
