#include "solve/gpu_matcher.h"

#include "platform/error.h"

namespace vesk {

GpuMatchResult matchOnGpu(const GpuMatcher&, const std::string&,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>&,
                          const GpuMatchOptions&, const ProgressCallback&) {
  throw Error("Matching features on the GPU is not available yet.");
}

}  // namespace vesk
