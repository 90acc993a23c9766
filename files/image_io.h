#pragma once

#include "files/image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reading, writing and EXIF orientation of PNG, JPEG and BMP images, and the zlib wrappers the
// compressed depth files use. Paths are UTF-8. Every function may run on any thread at once.
namespace vesk::gs {

// The whole file; empty when it cannot be opened, is empty or cannot be read whole.
std::vector<std::uint8_t> readFileBytes(const std::string& path);

// Decoders give no image on any failure. Grey and alpha sources become RGB (alpha dropped,
// not composited); 16-bit sources are narrowed to 8 bits.
std::optional<RGB8Image> readImage(const std::string& path, bool applyExifOrientation);
std::optional<RGB8Image> decodeImage(const std::uint8_t* bytes, int length);  // no orientation
std::optional<Gray8Image> readGray8(const std::string& path);
std::optional<RGBA8Image> readRGBA8(const std::string& path);  // opaque alpha where none
std::optional<RGBA8Image> decodeRGBA8(const std::uint8_t* bytes, std::size_t length);  // the same in memory
std::optional<Gray16Image> readGray16(const std::string& path);  // 8-bit sources widened

// Why a picture is refused, as a sentence naming the file: a format we do not read, a damaged
// header, more pixels than a picture may have, or a JPEG the decoder gives up on. Empty when it
// is tried (a JPEG: when it decodes).
std::string imageRefusalText(const std::string& path);

// The size as displayed, after the EXIF orientation; false when the file is not an image.
bool imageSize(const std::string& path, int& width, int& height);

// The EXIF orientation of a JPEG's bytes, 1..8; 1 when there is none usable.
int exifOrientation(const std::vector<std::uint8_t>& fileBytes);

// The picture turned or mirrored as the EXIF value says; 5..8 swap width and height. Any value
// outside 2..8 gives a copy.
RGB8Image applyOrientation(const RGB8Image& image, int orientation);

// Writers return false on failure and throw for none; they write the target directly.
bool writePng(const std::string& path, const RGB8Image& image);
bool writePngRgba(const std::string& path, int width, int height, const std::uint8_t* rgba);
bool writePngGray8(const std::string& path, const Gray8Image& image);
bool writePng16(const std::string& path, const Gray16Image& image);
bool writeJpeg(const std::string& path, const RGB8Image& image, int quality);  // quality 1..100
std::vector<std::uint8_t> encodeJpeg(const RGB8Image& image, int quality);  // empty on failure

// A zlib stream (header included); empty on failure.
std::vector<std::uint8_t> zlibCompress(const std::uint8_t* bytes, int length);
std::vector<std::uint8_t> zlibDecompress(const std::uint8_t* bytes, int length);

}  // namespace vesk::gs
