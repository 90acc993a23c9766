#pragma once

#include <array>
#include <vector>

namespace vesk {

// The median of the values: the element a full ascending sort would put at index n / 2 (the
// upper middle one for an even count). NaN values are left out; with none left the result is
// NaN.
float medianOf(std::vector<float> values);

namespace gs {

// The scene's up direction (unit length, world coordinates) from the cameras' row-major
// world-to-camera rotations (rows: right, down, viewing axis) and their centres along the
// capture path. The up direction is the one most nearly perpendicular to the cameras' sideways
// axes and their moves; when the cameras give no clear horizontal plane it is minus the mean
// of their down axes, or (0, −1, 0). Cameras or moves with non-finite values are left out.
std::array<float, 3> sceneUp(const std::vector<std::array<float, 9>>& orientations,
                             const std::vector<std::array<float, 3>>& centres);

}  // namespace gs
}  // namespace vesk
