#include "files/image_guard.h"

#include "files/jpeg_decoder.h"

#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace vesk::gs {
namespace {

std::uint32_t bigEndian16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

std::uint32_t littleEndian16(const std::uint8_t* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }

std::uint32_t littleEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Bit (class × 4 + slot) of each Huffman table defined so far.
using HuffmanSlots = std::uint32_t;

// One DHT segment's tables: class and slot in range, at most 256 symbols, and at each code
// length no more codes than that length can hold. Marks each table it defines.
bool huffmanTablesFit(const std::uint8_t* p, std::size_t size, HuffmanSlots& defined) {
  while (size > 0) {
    if (size < 17) return false;
    const int tableClass = p[0] >> 4, slot = p[0] & 15;
    if (tableClass > 1 || slot > 3) return false;
    std::uint32_t symbols = 0, code = 0;
    for (int length = 1; length <= 16; ++length) {
      symbols += p[length];
      code += p[length];
      if (code > (1u << length)) return false;
      code <<= 1;
    }
    if (symbols > 256 || size - 17 < symbols) return false;
    defined |= HuffmanSlots{1} << (tableClass * 4 + slot);
    p += 17 + symbols;
    size -= 17 + symbols;
  }
  return true;
}

// A scan may only name tables a DHT segment before it defined (stb decoded with whatever the slot
// held, so such files have always been refused): DC (class 0) and AC (class 1) in a sequential
// frame; in a progressive one, DC for a first DC scan, none for a DC refinement, AC for the
// rest. A header too short for its components is left to the decoder, which refuses it.
bool scanTablesDefined(const std::uint8_t* p, std::size_t size, bool progressive,
                       HuffmanSlots defined) {
  if (size < 1) return true;
  const std::size_t components = p[0];
  if (size < 1 + 2 * components + 3) return true;
  const int spectralStart = p[1 + 2 * components];
  const int approximationHigh = p[3 + 2 * components] >> 4;
  const bool dc = !progressive || (spectralStart == 0 && approximationHigh == 0);
  const bool ac = !progressive || spectralStart != 0;
  for (std::size_t i = 0; i < components; ++i) {
    const int tables = p[2 + 2 * i];
    const int dcSlot = tables >> 4, acSlot = tables & 15;
    // the decoder refuses slots above 3 itself
    if (dc && dcSlot <= 3 && !(defined >> dcSlot & 1)) return false;
    if (ac && acSlot <= 3 && !(defined >> (4 + acSlot) & 1)) return false;
  }
  return true;
}

// What a walk over a JPEG's segments finds: why it is refused, and the size its first frame
// header gives (0 × 0 when there is none, or none of the 8-bit, 1, 3 or 4 component kind we read).
struct JpegHeader {
  std::optional<std::string> refusal;
  int width = 0, height = 0;
};

JpegHeader readJpegHeader(const std::uint8_t* b, std::size_t n) {
  JpegHeader header;
  bool framed = false;
  // Decoders look for the next marker past any other bytes, between segments as in scan data,
  // so every 0xFF that starts a marker is followed here too.
  std::size_t at = 2;  // past SOI
  HuffmanSlots defined = 0;
  bool progressive = false;
  while (at + 1 < n) {
    if (b[at] != 0xFF) {
      ++at;
      continue;
    }
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // Stuffed zero, restart markers, TEM and SOI carry no length.
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9) return header;  // EOI
    const auto refuse = [&header](const char* why) {
      header.refusal = why;
      return header;
    };
    if (n - at < 4) return refuse("is a JPEG cut short in a header.");
    const std::size_t length = bigEndian16(b + at + 2);
    if (length < 2 || n - at - 2 < length) return refuse("is a JPEG whose header runs past the end of the file.");
    if (marker == 0xC4 && !huffmanTablesFit(b + at + 4, length - 2, defined))
      return refuse("is a JPEG with damaged Huffman tables.");
    if (marker == 0xC2) progressive = true;
    if (marker == 0xDA && !scanTablesDefined(b + at + 4, length - 2, progressive, defined))
      return refuse("is a JPEG whose picture data uses a Huffman table it does not define.");
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && !framed) {
      framed = true;
      const std::uint8_t* f = b + at + 4;  // precision, height, width, components
      if (length >= 8 && f[0] == 8 && (f[5] == 1 || f[5] == 3 || f[5] == 4)) {
        header.height = static_cast<int>(bigEndian16(f + 1));
        header.width = static_cast<int>(bigEndian16(f + 3));
      }
    }
    at += 2 + length;
  }
  return header;
}

// stb sizes its buffer for the whole picture before it inflates: the compressed data must be
// able to hold it, at deflate's best ratio of 1032 to 1.
bool pngDataCanHold(const std::uint8_t* header, std::uint64_t compressed) {
  static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
  const std::uint64_t width = bigEndian32(header), height = bigEndian32(header + 4);
  const int depth = header[8], colourType = header[9];
  const int channels = colourType < 7 ? kChannels[colourType] : 0;
  if (channels == 0 || depth == 0 || depth > 16) return true;  // stb refuses these itself
  const std::uint64_t rowBytes = 1 + (width * channels * depth + 7) / 8;
  if (width > (1u << 24) || height > (1u << 24)) return true;  // stb's own dimension limit
  return rowBytes * height <= (compressed + 64) * 1100;  // a margin for interlaced rows
}

std::optional<std::string> pngRefusal(const std::uint8_t* b, std::size_t n, bool decoding) {
  std::size_t at = 8;
  const std::uint8_t* header = nullptr;
  std::uint64_t compressed = 0;
  // A chunk cut short after its length and type still counts: stb sets aside what the length
  // says before it reads the data.
  while (n - at >= 8) {
    const std::uint64_t length = bigEndian32(b + at);
    const bool last = n - at < 12;  // no room for a CRC
    if (length > n - at - (last ? 8 : 12)) return "is a PNG whose chunk runs past the end of the file.";
    if (std::memcmp(b + at + 4, "IHDR", 4) == 0 && length >= 13 && !header) header = b + at + 8;
    if (std::memcmp(b + at + 4, "IDAT", 4) == 0) compressed += length;
    if (last || std::memcmp(b + at + 4, "IEND", 4) == 0) break;
    at += 12 + length;
  }
  if (decoding && header && !pngDataCanHold(header, compressed))
    return "is a PNG whose picture data is too short for its size.";
  return std::nullopt;  // a PNG cut short: stb says so itself
}

bool isPng(const std::uint8_t* bytes, std::size_t length) {
  static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return bytes && length >= 8 && std::memcmp(bytes, kPng, 8) == 0;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> pngWithoutEmptyData(const std::uint8_t* bytes, std::size_t length) {
  if (!isPng(bytes, length)) return std::nullopt;
  // stb takes a chunk once its length and type are there, so one cut short before its CRC counts.
  std::vector<std::size_t> empty;  // where each empty data chunk starts
  for (std::size_t at = 8; length - at >= 8;) {
    const std::uint32_t size = bigEndian32(bytes + at);
    if (size == 0 && std::memcmp(bytes + at + 4, "IDAT", 4) == 0) empty.push_back(at);
    if (size > length - at - 8 || length - at - 8 - size < 4) break;  // cut short: left for stb to refuse
    at += 12 + static_cast<std::size_t>(size);
  }
  if (empty.empty()) return std::nullopt;
  std::vector<std::uint8_t> kept;
  kept.reserve(length);
  std::size_t from = 0;
  for (const std::size_t at : empty) {
    kept.insert(kept.end(), bytes + from, bytes + at);
    from = std::min(at + 12, length);
  }
  kept.insert(kept.end(), bytes + from, bytes + length);
  return kept;
}

std::optional<std::string> imageRefusal(const std::uint8_t* bytes, std::size_t length, bool decoding) {
  if (!bytes || length < 2) return "is not a PNG, JPEG or BMP picture.";
  if (length > static_cast<std::size_t>(INT_MAX)) return "is too large a file for a picture.";
  std::optional<std::string> refusal;
  if (startsAsJpeg(bytes, length))
    refusal = readJpegHeader(bytes, length).refusal;
  else if (isPng(bytes, length))
    refusal = pngRefusal(bytes, length, decoding);
  else if (bytes[0] != 'B' || bytes[1] != 'M')
    return "is not a PNG, JPEG or BMP picture.";
  if (refusal) return refusal;
  int width = 0, height = 0;
  if (!pictureSize(bytes, length, width, height))
    return "is not a PNG, JPEG or BMP picture that can be read.";
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels)
    return "is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than the 200 megapixels a picture may have.";
  // The decoder fills a cut JPEG out to its full size: every 8 × 8 block costs at least two
  // bits, so a file far shorter than its blocks cannot hold the picture and would only burn time.
  if (decoding && bytes[0] == 0xFF) {
    const std::uint64_t blocks = ((static_cast<std::uint64_t>(width) + 7) / 8) *
                                 ((static_cast<std::uint64_t>(height) + 7) / 8);
    if (static_cast<std::uint64_t>(length) * 16 < blocks)
      return "is a JPEG whose picture data is too short for its size.";
  }
  // The same for a BMP, whose rows (of the bits a pixel, padded to four bytes) are stored whole.
  // One that ends before its bit count cannot hold a row either.
  if (decoding && bytes[0] == 'B') {
    const std::uint32_t header = length >= 18 ? littleEndian32(bytes + 14) : 0;
    const std::size_t bitsAt = header == 12 ? 24 : 28;
    if (length < bitsAt + 2) return "is a BMP whose picture data is too short for its size.";
    const std::uint32_t bits = littleEndian16(bytes + bitsAt);
    // stb reads any other count as 32 bits a pixel, out of data that cannot be there.
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
      return "is a BMP of " + std::to_string(bits) + " bits a pixel, which cannot be read.";
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    if (rowBytes * static_cast<std::uint64_t>(height) > length)
      return "is a BMP whose picture data is too short for its size.";
  }
  return std::nullopt;
}

bool pictureSize(const std::uint8_t* bytes, std::size_t length, int& width, int& height) {
  if (!bytes || length < 2 || length > static_cast<std::size_t>(INT_MAX)) return false;
  if (startsAsJpeg(bytes, length)) {
    const JpegHeader header = readJpegHeader(bytes, length);
    if (header.refusal || header.width <= 0 || header.height <= 0) return false;
    width = header.width;
    height = header.height;
    return true;
  }
  int components = 0;
  return stbi_info_from_memory(bytes, static_cast<int>(length), &width, &height, &components) != 0;
}

}  // namespace vesk::gs
