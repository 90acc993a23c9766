#pragma once

#include <array>
#include <cstdint>

namespace vesk::gs {

// The pinhole camera of one view, in COLMAP's registered-image conventions: x right, y down,
// z forward. A world point X lies at camera point R·X + t; a camera point (x, y, z) lands on
// pixel (fx·x/z + cx, fy·y/z + cy), and pixel (i, j) has its centre at (i + 0.5, j + 0.5).
// No near or far plane, no distortion. Default: 0 × 0, zero intrinsics, identity pose.
struct ViewCamera {
  std::int32_t width = 0;   // pixels
  std::int32_t height = 0;  // pixels
  float fx = 0.0f;          // focal lengths, pixels
  float fy = 0.0f;
  float cx = 0.0f;          // principal point, pixels
  float cy = 0.0f;
  std::array<float, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};  // R, world to camera, row-major
  std::array<float, 3> translation{0, 0, 0};                 // t

  // A copy for an image of the new size: fx, cx scale by newWidth / width and fy, cy by
  // newHeight / height; the pose is unchanged. This camera's size must not be 0.
  ViewCamera rescaled(std::int32_t newWidth, std::int32_t newHeight) const;

  // The camera centre in world coordinates, −Rᵀt.
  std::array<float, 3> centre() const;

  bool operator==(const ViewCamera&) const = default;
};

}  // namespace vesk::gs
