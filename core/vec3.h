#pragma once

#include <array>

namespace vesk::gs {

// Three floats: a point or direction in the scene's world coordinates.
using Vec3 = std::array<float, 3>;

}  // namespace vesk::gs
