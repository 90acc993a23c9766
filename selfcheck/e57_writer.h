#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// Builds E57 files for checks and tests: sections are laid out in the logical byte stream,
// which finish() cuts into 1024-byte pages (1020 data bytes and a checksum each).
class E57Writer {
 public:
  E57Writer();

  // Appends bytes to the logical stream; returns their logical offset.
  std::uint64_t append(const std::vector<std::uint8_t>& bytes);
  // Zero bytes up to the logical offset.
  void padTo(std::uint64_t logicalOffset);
  std::uint64_t logicalSize() const { return logical_.size(); }

  // A CompressedVector section of the bytestreams, one per prototype field, cut into data
  // packets of at most `packetBytes` bytes of stream data per field; returns the section's
  // physical offset.
  std::uint64_t appendPoints(const std::vector<std::vector<std::uint8_t>>& streams,
                             std::size_t packetBytes = 60000);
  // A blob section (16-byte header, then the bytes); returns its physical offset.
  std::uint64_t appendBlob(const std::vector<std::uint8_t>& bytes);

  // Appends the index and returns the whole file. With checksums each page ends in the
  // CRC-32C of its data (big-endian) and the header carries version 1.0 and the file's length;
  // without, those are zero.
  std::vector<std::uint8_t> finish(const std::string& xml, bool checksums = false);

 private:
  std::vector<std::uint8_t> logical_;
};

std::uint64_t e57Physical(std::uint64_t logical);
// Values of `width` bits, least significant bit first, across byte boundaries.
std::vector<std::uint8_t> packBits(const std::vector<std::uint64_t>& values, int width);
std::vector<std::uint8_t> doubleBytes(const std::vector<double>& values);
bool writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The self-check's file: one cloud named cloud (double x, y, z, 8-bit colour) and one
// spherical picture "pano" with the given pose quaternion; a pixel height above 0 is written.
void writeTestE57(const std::string& path, const std::vector<double>& points,
                  const std::vector<std::uint8_t>& colours, const std::vector<std::uint8_t>& jpeg,
                  std::int32_t width, std::int32_t height, const double pose[4], double pixelHeight);

}  // namespace vesk
