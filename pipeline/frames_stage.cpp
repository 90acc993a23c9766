#include "pipeline/pipeline.h"

#include "core/error.h"

#include <stdexcept>

namespace vesk {

void Pipeline::runFrames(const Project& project) {
  if (project.inputs.empty()) throw std::runtime_error("The project has no input media.");
  throw Error("Preparing frames from media is not available yet.");
}

}  // namespace vesk
