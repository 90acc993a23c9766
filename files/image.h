#pragma once

#include <cstdint>
#include <vector>

namespace vesk::gs {

// Decoded images: row-major, top row first, rows packed one after the other.

struct RGB8Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;  // R, G, B per pixel: width × height × 3 bytes
};

struct RGBA8Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;  // R, G, B, A per pixel
};

struct Gray8Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;  // one byte per pixel
};

struct Gray16Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint16_t> samples;  // one value per pixel
};

}  // namespace vesk::gs
