/*
 * Reads plain LAS files in two stages. Construction parses the header, refuses compressed files,
 * and checks the record size and point count against the file's length, so that the later read can
 * size its buffers from numbers already held against the file. Reading then goes through the
 * records in chunks, turning stored integers into positions and 16-bit values into 8-bit colours,
 * where the choice of byte waits until all values have been seen.
 */
#include "scan/las_file.h"

#include "core/text.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vesk {

namespace {

// The smallest record in bytes for each point format, indexed by format; longer records are
// accepted, and their extra bytes are stepped over.
constexpr std::uint64_t kMinimumRecord[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr std::size_t kChunkRecords = 65536;

template <typename T>
T readAs(const std::uint8_t* p) {
  // Fields sit at odd offsets such as 105, so they are copied out rather than read through a cast
  // pointer, which would need alignment.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::optional<std::uint32_t> lasColourOffset(std::uint32_t format) {
  switch (format) {
    case 2: return 20;
    case 3:
    case 5: return 28;
    case 7:
    case 8:
    case 10: return 30;
    default: return std::nullopt;
  }
}

std::string withThousands(std::uint64_t count) {
  std::string digits = std::to_string(count);
  // Works from the right so that earlier positions stay valid: "1234567" gets a comma at 4, then
  // at 1, and stops at -2. The index is signed so that it can go below zero.
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

LASFile::LASFile(const std::string& utf8Path) : name_(fileNameOf(utf8Path)), file_(utf8Path) {
  std::uint8_t header[375] = {};
  const std::size_t got = file_.isOpen() && file_.size() >= 227 ? file_.readAt(0, header, sizeof header) : 0;
  if (got < 227 || std::memcmp(header, "LASF", 4) != 0) throw Failure(name_ + " is not a LAS file.");
  const std::string laz = name_ + " is compressed (LAZ), which Quillane does not read yet. Export the points as plain LAS.";
  versionMajor = header[24];
  versionMinor = header[25];
  const std::uint16_t headerSize = readAs<std::uint16_t>(header + 94);
  pointOffset = readAs<std::uint32_t>(header + 96);
  const std::uint32_t records = readAs<std::uint32_t>(header + 100);
  const std::uint8_t formatByte = header[104];
  if (formatByte & 0xC0) throw Failure(laz);

  std::uint64_t at = headerSize;
  // Testing at against the size before subtracting keeps the unsigned difference from wrapping. 54
  // bytes is the fixed part of each variable length record; its payload length is added below.
  for (std::uint32_t i = 0; i < records && at <= file_.size() && file_.size() - at >= 54; ++i) {
    std::uint8_t vlr[54];
    if (file_.readAt(at, vlr, 54) < 54) break;
    // The user ID fills 16 bytes and need not end in a zero, hence the bounded length.
    const std::string user(reinterpret_cast<const char*>(vlr + 2), strnlen(reinterpret_cast<const char*>(vlr + 2), 16));
    if (user == "laszip encoded") throw Failure(laz);
    at += 54 + readAs<std::uint16_t>(vlr + 20);
  }

  format = formatByte & 0x3F;
  recordLength = readAs<std::uint16_t>(header + 105);
  pointCount_ = readAs<std::uint32_t>(header + 107);
  // LAS 1.4 has a 64-bit count at byte 247, taken only when the older 32-bit one is zero; it needs
  // 247 + 8 = 255 bytes read.
  if (versionMajor == 1 && versionMinor >= 4 && headerSize >= 375 && pointCount_ == 0 && got >= 255)
    pointCount_ = readAs<std::uint64_t>(header + 247);
  for (int k = 0; k < 3; ++k) {
    scale[k] = readAs<double>(header + 131 + 8 * k);
    offset[k] = readAs<double>(header + 155 + 8 * k);
  }
  // Passing this check also means recordLength is at least 20, so the division below cannot be by
  // zero.
  if (format > 10 || recordLength < kMinimumRecord[std::min<std::uint32_t>(format, 10)])
    throw Failure(name_ + " could not be read: point format " + std::to_string(format) + " with " +
                  std::to_string(recordLength) + "-byte records is not one LAS defines.");
  const std::uint64_t size = file_.size();
  // Dividing avoids the overflow that count times length could reach. With 773 bytes after the
  // offset and 20-byte records, 38 points fit and 39 are refused.
  const bool fits = pointOffset <= size && (pointCount_ == 0 || (size - pointOffset) / recordLength >= pointCount_);
  if (!fits)
    throw Failure(name_ + " could not be read: it is shorter than its " + withThousands(pointCount_) + " points.");
}

E57File::Points LASFile::points(const std::function<void(double)>& progress) const {
  E57File::Points out;
  const std::size_t n = static_cast<std::size_t>(pointCount_);
  out.positions.resize(n * 3);
  // Low and high bytes kept apart: which of them is the colour is known only after the pass.
  std::vector<std::uint8_t> low(n * 3), high(n * 3);
  const std::optional<std::uint32_t> colourAt = lasColourOffset(format);
  std::uint16_t largest = 0;
  std::vector<std::uint8_t> chunk;
  for (std::size_t first = 0; first < n; first += kChunkRecords) {
    const std::size_t count = std::min(kChunkRecords, n - first);
    const std::size_t bytes = count * static_cast<std::size_t>(recordLength);
    chunk.resize(bytes);
    if (file_.readAt(pointOffset + first * recordLength, chunk.data(), bytes) < bytes)
      throw Failure(name_ + " could not be read: it is shorter than its " + withThousands(pointCount_) + " points.");
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t j = first + k;
      const std::uint8_t* record = chunk.data() + k * recordLength;
      if (progress && j % 1000000 == 0) progress(static_cast<double>(j) / static_cast<double>(n));
      for (int a = 0; a < 3; ++a)
        out.positions[3 * j + a] =
            static_cast<float>(readAs<std::int32_t>(record + 4 * a) * scale[a] + offset[a]);
      for (int c = 0; c < 3; ++c) {
        // Without colour all three channels read the intensity at byte 12, which gives grey.
        const std::uint16_t v = readAs<std::uint16_t>(record + (colourAt ? *colourAt + 2 * c : 12));
        largest = std::max(largest, v);
        low[3 * j + c] = static_cast<std::uint8_t>(v);
        high[3 * j + c] = static_cast<std::uint8_t>(v >> 8);
      }
    }
  }
  // One choice for the whole cloud: if no value exceeds 255 the low bytes are the colours,
  // otherwise the high bytes are. A largest value of 65280 gives 255, and a value of 200 in the
  // same file gives 0.
  out.colours = largest < 256 ? std::move(low) : std::move(high);
  return out;
}

}  // namespace vesk
