#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// JPEG through libjpeg-turbo, whose decoder is fuzzed by its own project; the other formats stay
// with stb. Bytes in memory, after the guard (image_guard.h) passed them; any thread at once.
namespace vesk::gs {

// An FF D8 start of image: the bytes go to libjpeg-turbo, not to stb.
inline bool startsAsJpeg(const std::uint8_t* bytes, std::size_t length) {
  return bytes && length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

// The picture with 1 (grey), 3 (RGB) or 4 (RGB and an opaque alpha) bytes a pixel; false when
// libjpeg gives up. Damaged or missing picture data only warns: the rows come back as decoded.
bool decodeJpeg(const std::uint8_t* bytes, std::size_t length, int components, int& width,
                int& height, std::vector<std::uint8_t>& pixels);

}  // namespace vesk::gs
