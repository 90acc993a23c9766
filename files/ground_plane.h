#pragma once

#include "core/vec3.h"

#include <optional>
#include <utility>
#include <vector>

namespace vesk::gs {

// The unit normal of the ground plane under the points, pointing toward the cameras (given as
// centre and right axis). A deterministic random plane search favours planes the cameras' right
// axes lie in; then the normal is refined to the inliers' least spread. None with fewer than 50
// points or no plane.
std::optional<Vec3> groundUp(const std::vector<Vec3>& points,
                             const std::vector<std::pair<Vec3, Vec3>>& cameraAxes);

}  // namespace vesk::gs
