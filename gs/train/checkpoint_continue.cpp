#include "gs/train/checkpoint_continue.h"

#include "core/error.h"

namespace vesk::gs {

std::string checkContinueFromCheckpoint(const std::string&, TrainerOptions&) {
  throw Error("Continuing from a checkpoint is not available yet.");
}

}  // namespace vesk::gs
