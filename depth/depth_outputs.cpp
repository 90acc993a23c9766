#include "depth/depth_outputs.h"

namespace vesk::depth {

std::int32_t writeDepthOutputs(const DepthOutputPaths&, bool,
                               const std::function<void(const std::string&, double)>&,
                               const std::function<bool()>& cancelled, std::int32_t,
                               std::optional<float>, const std::function<void(const std::string&)>&,
                               const std::function<std::optional<DepthMap>(const std::string&)>&) {
  if (cancelled && cancelled()) throw Cancelled();
  throw Error("Estimating depth and normal maps is not available yet.");
}

}  // namespace vesk::depth
