#pragma once

#include "platform/error.h"
#include "platform/read_only_file.h"
#include "scan/e57_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vesk {

// An uncompressed LAS point cloud (LAS 1.0 to 1.4, point formats 0 to 10); LAZ is refused with
// advice. The constructor checks that every point record lies inside the file.
class LASFile {
 public:
  // The sentence shown to the user when a file cannot be read.
  class Failure : public Error {
   public:
    using Error::Error;
  };

  // Opens the file and checks its header; throws Failure.
  explicit LASFile(const std::string& utf8Path);
  LASFile(const LASFile&) = delete;
  LASFile& operator=(const LASFile&) = delete;

  // Every point, scaled and offset, with 8-bit colours (16-bit colours keep their high byte)
  // and no normals; progress every million points. Throws Failure when the file was cut since
  // it was opened.
  E57File::Points points(const std::function<void(double)>& progress = {}) const;

  std::uint64_t pointCount() const { return pointCount_; }

  std::uint32_t versionMajor = 0;
  std::int32_t versionMinor = 0;
  std::uint32_t format = 0;
  std::uint64_t recordLength = 0;
  std::uint64_t pointOffset = 0;
  double scale[3] = {1, 1, 1};
  double offset[3] = {0, 0, 0};

 private:
  std::string name_;
  ReadOnlyFile file_;
  std::uint64_t pointCount_ = 0;
};

// Where a point format's red, green and blue are: 20 for format 2, 28 for 3 and 5, 30 for 7, 8
// and 10; none for formats without colour (those take their intensity as grey).
std::optional<std::uint32_t> lasColourOffset(std::uint32_t format);

// 1234567 -> "1,234,567"
std::string withThousands(std::uint64_t count);

}  // namespace vesk
