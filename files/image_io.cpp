/*
 * Turns PNG, JPEG and BMP bytes into pixel records, and pixel records back into PNG or JPEG,
 * beside thin wrappers for zlib streams. Readers load the whole file, and decodeAs passes the
 * bytes to decodePixels, which picks a decoder once imageRefusal has raised no objection;
 * readGray16 takes its own way through stb to keep 16-bit samples. Writers check the sizes, encode
 * completely in memory and only then open the target through writeWhole. Calls share no changing
 * state: the checksum table is constant once built.
 */
#include "files/image_io.h"

#include "files/image_guard.h"
#include "files/jpeg_decoder.h"
#include "files/stb_codecs.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace vesk::gs {
namespace {

// Pixel counts of a record whose size is known to be positive, without int overflow.
std::size_t pixelCount(std::int32_t width, std::int32_t height) {
  // Both factors are widened before the multiplication: 50000 × 50000 gives 2500000000, which a
  // 32-bit int cannot hold.
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// The one decode every picture goes through: refused ones first, then JPEG through libjpeg-turbo
// and the other formats through stb, with 1, 3 or 4 components a pixel.
bool decodePixels(const std::uint8_t* bytes, std::size_t length, int components, std::int32_t& width,
                  std::int32_t& height, std::vector<std::uint8_t>& pixels) {
  if (imageRefusal(bytes, length)) return false;
  if (startsAsJpeg(bytes, length)) return decodeJpeg(bytes, length, components, width, height, pixels);
  const std::optional<std::vector<std::uint8_t>> png = pngWithoutEmptyData(bytes, length);
  // From here bytes points into png, which therefore has to live until stb has returned.
  if (png) bytes = png->data(), length = png->size();
  int w = 0, h = 0, sourceComponents = 0;
  stbi_uc* data = stbi_load_from_memory(bytes, static_cast<int>(length), &w, &h, &sourceComponents, components);
  if (!data) return false;
  width = w;
  height = h;
  pixels.assign(data, data + pixelCount(w, h) * static_cast<std::size_t>(components));
  stbi_image_free(data);
  return true;
}

// Image needs width, height and pixels members, and components has to match its layout: 3 for
// RGB8Image, 4 for RGBA8Image, 1 for Gray8Image.
template <typename Image>
std::optional<Image> decodeAs(const std::uint8_t* bytes, std::size_t length, int components) {
  Image image;
  if (!decodePixels(bytes, length, components, image.width, image.height, image.pixels)) return std::nullopt;
  return image;
}

template <typename Image>
std::optional<Image> decodeAs(const std::vector<std::uint8_t>& bytes, int components) {
  return decodeAs<Image>(bytes.data(), bytes.size(), components);
}

// Opening truncates the target, so its old contents are gone even when the write then fails.
bool writeWhole(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return out.good();
}

// Rows are taken as tightly packed. Their byte count, width × components, is computed in int, so
// callers run fitsStb first.
bool writePngMemory(const std::string& path, const std::uint8_t* pixels, int width, int height,
                    int components) {
  int length = 0;
  unsigned char* png =
      stbi_write_png_to_mem(pixels, width * components, width, height, components, &length);
  if (!png) return false;
  const bool ok = writeWhole(path, png, static_cast<std::size_t>(length));
  std::free(png);
  return ok;
}

// Width × height × components fits the int byte counts stb works in.
bool fitsStb(std::int32_t width, std::int32_t height, int components) {
  // The sign is tested first because pixelCount would turn a negative size into a huge one. With 4
  // components 23170 × 23170 needs 2147395600 bytes and passes; 23171 × 23171 is over INT_MAX.
  return width > 0 && height > 0 &&
         pixelCount(width, height) * static_cast<std::size_t>(components) <=
             static_cast<std::size_t>(INT_MAX);
}

// CRC-32, a byte at a time through a table. It takes and returns the raw register; putChunk
// supplies the starting value and the final inversion.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Eight steps, low bit first: for n = 128 seven shifts bring c to 1, and the eighth makes
      // the entry 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void putChunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
              std::size_t size) {
  putU32(out, static_cast<std::uint32_t>(size));
  // Kept as an offset because the inserts below may move the buffer and would leave a pointer
  // dangling.
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  const std::uint32_t crc = crc32(out.data() + typeAt, 4 + size, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
  putU32(out, crc);
}

}  // namespace

// Opening at the end makes tellg give the size. A failure and an empty file both come back as an
// empty vector, so callers cannot tell them apart.
std::vector<std::uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
  return bytes;
}

std::optional<RGB8Image> readImage(const std::string& path, bool applyExifOrientation) {
  const std::vector<std::uint8_t> bytes = readFileBytes(path);
  std::optional<RGB8Image> image = decodeAs<RGB8Image>(bytes, 3);
  if (image && applyExifOrientation) {
    const int orientation = exifOrientation(bytes);
    if (orientation > 1) image = applyOrientation(*image, orientation);
  }
  return image;
}

std::optional<RGB8Image> decodeImage(const std::uint8_t* bytes, int length) {
  if (length <= 0) return std::nullopt;
  return decodeAs<RGB8Image>(bytes, static_cast<std::size_t>(length), 3);
}

std::optional<Gray8Image> readGray8(const std::string& path) {
  return decodeAs<Gray8Image>(readFileBytes(path), 1);
}

std::optional<RGBA8Image> readRGBA8(const std::string& path) {
  return decodeAs<RGBA8Image>(readFileBytes(path), 4);
}

std::optional<RGBA8Image> decodeRGBA8(const std::uint8_t* bytes, std::size_t length) {
  return decodeAs<RGBA8Image>(bytes, length, 4);
}

std::optional<Gray16Image> readGray16(const std::string& path) {
  const std::vector<std::uint8_t> bytes = readFileBytes(path);
  Gray16Image image;
  if (startsAsJpeg(bytes.data(), bytes.size())) {  // 8 bits only, widened as stb widens the others
    std::optional<Gray8Image> grey = decodeAs<Gray8Image>(bytes, 1);
    if (!grey) return std::nullopt;
    image.width = grey->width;
    image.height = grey->height;
    image.samples.assign(grey->pixels.begin(), grey->pixels.end());
    // 257 copies the byte into both halves of the sample, so the full range is reached exactly:
    // 255 becomes 65535 and 128 becomes 32896 (0x8080).
    for (std::uint16_t& sample : image.samples) sample = static_cast<std::uint16_t>(sample * 257);
    return image;
  }
  // decodePixels yields 8 bits only, so its refusal and empty-chunk steps are repeated here ahead
  // of the 16-bit decode.
  if (imageRefusal(bytes.data(), bytes.size())) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> png = pngWithoutEmptyData(bytes.data(), bytes.size());
  const std::vector<std::uint8_t>& data16 = png ? *png : bytes;
  int w = 0, h = 0, components = 0;
  stbi_us* data = stbi_load_16_from_memory(data16.data(), static_cast<int>(data16.size()), &w, &h,
                                           &components, 1);
  if (!data) return std::nullopt;
  image.width = w;
  image.height = h;
  image.samples.assign(data, data + pixelCount(w, h));
  stbi_image_free(data);
  return image;
}

bool imageSize(const std::string& path, int& width, int& height) {
  const std::vector<std::uint8_t> bytes = readFileBytes(path);
  if (imageRefusal(bytes.data(), bytes.size(), false)) return false;
  int w = 0, h = 0;
  if (!pictureSize(bytes.data(), bytes.size(), w, h)) return false;
  // Orientations 5 to 8 exchange the axes: a stored 4000 × 3000 with orientation 6 is reported as
  // 3000 × 4000.
  if (exifOrientation(bytes) > 4) std::swap(w, h);
  width = w;
  height = h;
  return true;
}

std::string imageRefusalText(const std::string& path) {
  const std::vector<std::uint8_t> bytes = readFileBytes(path);
  const std::string name = std::filesystem::path(path).filename().string();
  if (bytes.empty()) return name + " cannot be read.";
  const std::optional<std::string> refusal = imageRefusal(bytes.data(), bytes.size());
  if (refusal) return name + " " + *refusal;
  // libjpeg gives up on some files only in the decode; its own text is never shown.
  if (startsAsJpeg(bytes.data(), bytes.size()) && !decodeAs<RGB8Image>(bytes, 3))
    return name + " is a damaged JPEG that cannot be decoded.";
  // Only a JPEG has been decoded by now. For other formats an empty text means that imageRefusal
  // had no objection; the decode itself may still fail.
  return std::string();
}

// Walks the JPEG's marker segments to the first usable Exif one and looks for the orientation
// entry in the directory its header points to. Malformed data and values out of range end in 1,
// meaning no turn.
int exifOrientation(const std::vector<std::uint8_t>& b) {
  const std::size_t n = b.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return 1;
  std::size_t pos = 2;
  while (pos + 4 <= n) {
    if (b[pos] != 0xFF) return 1;
    const std::uint8_t marker = b[pos + 1];
    if (marker == 0xDA || marker == 0xD9) return 1;
    const std::size_t length = (static_cast<std::size_t>(b[pos + 2]) << 8) | b[pos + 3];
    // The length counts its own two bytes but not the marker. Even a length of 0 puts end past
    // pos, so the walk cannot stall.
    const std::size_t end = pos + 2 + length;
    // 16 is the least length that holds the length field (2), the Exif mark (6) and a TIFF header
    // (8). Testing end > n before memcmp keeps the comparison inside the vector.
    if (marker != 0xE1 || length <= 15 || end > n ||
        std::memcmp(b.data() + pos + 4, "Exif\0\0", 6) != 0) {
      pos = end;
      continue;
    }
    // Everything below reads only inside this segment.
    const std::size_t tiff = pos + 10;
    const bool little = b[tiff] == 'I';
    auto u16 = [&](std::size_t at) -> std::uint32_t {
      return little ? (b[at] | (b[at + 1] << 8)) : ((b[at] << 8) | b[at + 1]);
    };
    auto u32 = [&](std::size_t at) -> std::uint64_t {
      return little ? (u16(at) | (static_cast<std::uint64_t>(u16(at + 2)) << 16))
                    : ((static_cast<std::uint64_t>(u16(at)) << 16) | u16(at + 2));
    };
    const std::uint64_t ifdOffset = tiff + 8 <= end ? u32(tiff + 4) : 0;
    // Offsets count from the TIFF header, not from the file's start. In 64 bits even the largest
    // 32-bit offset cannot wrap the sum and slip past the next test.
    const std::uint64_t ifd = tiff + ifdOffset;
    if (ifd + 2 > end) return 1;
    const std::uint32_t entries = std::min<std::uint32_t>(u16(ifd), 512);
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint64_t entry = ifd + 2 + 12ull * i;
      if (entry + 2 > end) continue;
      if (u16(entry) != 0x0112) continue;
      // The value follows tag (2), type (2) and count (4), and a 16-bit value fills the first two
      // bytes of its field in either byte order.
      if (entry + 10 > end) return 1;
      const std::uint32_t value = u16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
  }
  return 1;
}

RGB8Image applyOrientation(const RGB8Image& image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::int32_t w = image.width, h = image.height;
  const bool swapped = orientation >= 5;
  RGB8Image out;
  out.width = swapped ? h : w;
  out.height = swapped ? w : h;
  out.pixels.assign(image.pixels.size(), 0);
  // A record with fewer pixels than its size claims gives zeroed pixels instead of a read past its
  // end.
  if (w <= 0 || h <= 0 || image.pixels.size() < pixelCount(w, h) * 3) return out;
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      // (ox, oy) is where source pixel (x, y) lands. With w = 4, h = 3 and orientation 6, (0, 0)
      // goes to (2, 0) and (3, 2) to (0, 3): a quarter turn clockwise.
      std::int32_t ox = x, oy = y;
      switch (orientation) {
        case 2: ox = w - 1 - x; oy = y; break;
        case 3: ox = w - 1 - x; oy = h - 1 - y; break;
        case 4: ox = x; oy = h - 1 - y; break;
        case 5: ox = y; oy = x; break;
        case 6: ox = h - 1 - y; oy = x; break;
        case 7: ox = h - 1 - y; oy = w - 1 - x; break;
        case 8: ox = y; oy = w - 1 - x; break;
      }
      const std::size_t from = (static_cast<std::size_t>(y) * w + x) * 3;
      const std::size_t to = (static_cast<std::size_t>(oy) * out.width + ox) * 3;
      std::memcpy(out.pixels.data() + to, image.pixels.data() + from, 3);
    }
  }
  return out;
}

bool writePng(const std::string& path, const RGB8Image& image) {
  if (!fitsStb(image.width, image.height, 3) ||
      image.pixels.size() != pixelCount(image.width, image.height) * 3)
    return false;
  return writePngMemory(path, image.pixels.data(), image.width, image.height, 3);
}

// rgba comes without a length to check, so the caller vouches for width × height × 4 readable
// bytes.
bool writePngRgba(const std::string& path, int width, int height, const std::uint8_t* rgba) {
  if (!rgba || !fitsStb(width, height, 4)) return false;
  return writePngMemory(path, rgba, width, height, 4);
}

bool writePngGray8(const std::string& path, const Gray8Image& image) {
  if (!fitsStb(image.width, image.height, 1) ||
      image.pixels.size() != pixelCount(image.width, image.height))
    return false;
  return writePngMemory(path, image.pixels.data(), image.width, image.height, 1);
}

// The PNG is assembled chunk by chunk because stb's PNG writer takes 8-bit samples only.
bool writePng16(const std::string& path, const Gray16Image& image) {
  const std::int32_t w = image.width, h = image.height;
  // Refuse a sample vector shorter than the size says rather than read past it.
  if (w <= 0 || h <= 0 || image.samples.size() < pixelCount(w, h)) return false;
  // One filter byte, then two bytes a sample: a row of 3 samples takes 7.
  const std::size_t rowBytes = 2 * static_cast<std::size_t>(w) + 1;
  const std::size_t rawBytes = rowBytes * static_cast<std::size_t>(h);
  if (rawBytes > static_cast<std::size_t>(INT_MAX)) return false;
  std::vector<std::uint8_t> raw(rawBytes);
  for (std::int32_t y = 0; y < h; ++y) {
    std::uint8_t* row = raw.data() + rowBytes * static_cast<std::size_t>(y);
    row[0] = 0;  // filter type: none
    const std::uint16_t* samples = image.samples.data() + static_cast<std::size_t>(y) * w;
    for (std::int32_t x = 0; x < w; ++x) {
      // PNG stores the high byte first whatever the machine's order: 0x1234 becomes 0x12, 0x34.
      row[1 + 2 * x] = static_cast<std::uint8_t>(samples[x] >> 8);
      row[2 + 2 * x] = static_cast<std::uint8_t>(samples[x] & 0xFF);
    }
  }
  int zlibLength = 0;
  unsigned char* zlib = stbi_zlib_compress(raw.data(), static_cast<int>(raw.size()), &zlibLength, 6);
  if (!zlib) return false;

  std::vector<std::uint8_t> file = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> header;
  putU32(header, static_cast<std::uint32_t>(w));
  putU32(header, static_cast<std::uint32_t>(h));
  header.insert(header.end(), {16, 0, 0, 0, 0});  // bit depth, grey, compression, filter, interlace
  // IHDR has to come first and IEND last. putChunk copies its data, so zlib can be freed before
  // the file is written.
  putChunk(file, "IHDR", header.data(), header.size());
  putChunk(file, "IDAT", zlib, static_cast<std::size_t>(zlibLength));
  putChunk(file, "IEND", nullptr, 0);
  std::free(zlib);
  return writeWhole(path, file.data(), file.size());
}

std::vector<std::uint8_t> encodeJpeg(const RGB8Image& image, int quality) {
  std::vector<std::uint8_t> out;
  if (!fitsStb(image.width, image.height, 3) ||
      image.pixels.size() != pixelCount(image.width, image.height) * 3)
    return out;
  // stb may hand over the stream in many pieces. Capturing nothing lets the lambda pass as a plain
  // function pointer, so the vector travels as context.
  auto append = [](void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* from = static_cast<const std::uint8_t*>(data);
    bytes->insert(bytes->end(), from, from + size);
  };
  const int q = std::clamp(quality, 1, 100);
  if (!stbi_write_jpg_to_func(append, &out, image.width, image.height, 3, image.pixels.data(), q))
    out.clear();
  return out;
}

bool writeJpeg(const std::string& path, const RGB8Image& image, int quality) {
  // Encoded in memory first, so a failed encoding leaves any existing file alone.
  const std::vector<std::uint8_t> jpeg = encodeJpeg(image, quality);
  if (jpeg.empty()) return false;
  return writeWhole(path, jpeg.data(), jpeg.size());
}

std::vector<std::uint8_t> zlibCompress(const std::uint8_t* bytes, int length) {
  if (length < 0 || (!bytes && length > 0)) return {};
  // Gives the compressor a valid address when bytes is null and length is 0; no byte is read from
  // it.
  static const unsigned char kNothing = 0;
  int outLength = 0;
  // The compressor only reads its input; its prototype just lacks the const.
  unsigned char* z = stbi_zlib_compress(const_cast<unsigned char*>(bytes ? bytes : &kNothing),
                                        length, &outLength, 5);
  if (!z) return {};
  std::vector<std::uint8_t> out(z, z + outLength);
  std::free(z);
  return out;
}

std::vector<std::uint8_t> zlibDecompress(const std::uint8_t* bytes, int length) {
  if (!bytes || length <= 0) return {};
  int outLength = 0;
  // 16384 is only the first guess at the output size, which stb enlarges as needed. A stream that
  // holds no data returns an empty vector, just as a failure does.
  char* data = stbi_zlib_decode_malloc_guesssize_headerflag(
      reinterpret_cast<const char*>(bytes), length, 16384, &outLength, 1);
  if (!data) return {};
  std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(data),
                                reinterpret_cast<std::uint8_t*>(data) + outLength);
  stbi_image_free(data);
  return out;
}

}  // namespace vesk::gs
