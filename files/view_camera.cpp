#include "files/view_camera.h"

#include <cassert>

namespace vesk::gs {

ViewCamera ViewCamera::rescaled(std::int32_t newWidth, std::int32_t newHeight) const {
  assert(width != 0 && height != 0);
  ViewCamera out = *this;
  // Ratios in 32-bit float, as every user of the rescaled camera expects bit for bit.
  const float sx = static_cast<float>(newWidth) / static_cast<float>(width);
  const float sy = static_cast<float>(newHeight) / static_cast<float>(height);
  out.width = newWidth;
  out.height = newHeight;
  out.fx = fx * sx;
  out.cx = cx * sx;
  out.fy = fy * sy;
  out.cy = cy * sy;
  return out;
}

std::array<float, 3> ViewCamera::centre() const {
  const auto& r = rotation;
  const auto& t = translation;
  return {-(r[0] * t[0] + r[3] * t[1] + r[6] * t[2]),
          -(r[1] * t[0] + r[4] * t[1] + r[7] * t[2]),
          -(r[2] * t[0] + r[5] * t[1] + r[8] * t[2])};
}

}  // namespace vesk::gs
