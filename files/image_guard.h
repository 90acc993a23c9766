#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What no decoder is given: formats we do not read, JPEG Huffman tables whose code counts do not
// fit and scans that name a table never defined, PNG chunks longer than the file, JPEGs and BMPs
// too short for their size (the decoders fill them out), and pictures above the pixel limit.
// Checked on the header alone, before anything is allocated.
namespace vesk::gs {

constexpr std::uint64_t kMaxImagePixels = 200'000'000;

// Why the bytes are refused, as the end of a sentence that begins with the file's name
// ("is not a PNG, JPEG or BMP picture."); nothing when they may be decoded.
// Only reading the size (decoding false) allocates no picture, so a PNG's data need not hold it.
std::optional<std::string> imageRefusal(const std::uint8_t* bytes, std::size_t length, bool decoding = true);

// Width and height from the header alone (a JPEG's first frame header, read here; PNG and BMP
// through stb); false when the bytes are no picture whose size can be read.
bool pictureSize(const std::uint8_t* bytes, std::size_t length, int& width, int& height);

// A PNG with its empty picture-data chunks left out, or nothing when it has none (or is no PNG).
// stb copies an empty first chunk from a buffer it has not yet made; the chunks hold nothing, so
// the picture is the same without them.
std::optional<std::vector<std::uint8_t>> pngWithoutEmptyData(const std::uint8_t* bytes, std::size_t length);

}  // namespace vesk::gs
