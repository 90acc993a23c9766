/*
 * Maps the build stages to their display names, with a fallback after the switch.
 */
#include "pipeline/stage.h"

namespace vesk {

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::Frames: return "Prepare frames";
    case Stage::Sparse: return "Sparse reconstruction";
    case Stage::Train: return "Train Gaussians";
  }
  return "";
}

}  // namespace vesk
