#pragma once

#include "files/image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The pieces of a photo import that decide which photos share a camera; the import itself is
// FrameExtractor::importPhotos.
namespace vesk {

// A photo's displayed size (after its EXIF orientation), read from its header.
struct PhotoSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool known = false;  // false until the header was read and gave a positive size
};

// Photos taken to come from one camera.
struct PhotoSizeGroup {
  std::int32_t width = 0;   // as most members are held: long side first unless most are portrait
  std::int32_t height = 0;  // 0 × 0 for a group made only of photos of unknown size
  std::vector<std::size_t> members;  // indices into the sizes, ascending
};

// Groups photos by size, ignoring orientation: two sizes share a camera when each side is within
// tolerance (a share of the group's side) of the group's. Largest group first; photos of unknown
// size join the first group.
std::vector<PhotoSizeGroup> groupBySize(const std::vector<PhotoSize>& sizes, double tolerance);

namespace gs {
// Turned 90° clockwise: the source pixel (x, y) lands at (height − 1 − y, x).
RGB8Image rotateClockwise(const RGB8Image& image);
}  // namespace gs

}  // namespace vesk
