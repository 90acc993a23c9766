#pragma once

#include "platform/error.h"
#include "platform/read_only_file.h"
#include "scan/e57_field_decoder.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct XmlNode;

// An E57 scan: its header and index are read when it opens; pictures and points are read from
// the file on demand, through the page map (1020 data bytes and a 4-byte checksum per page).
// Created, used and destroyed on one thread; reads do not change it.
class E57File {
 public:
  class Failure : public Error {
   public:
    using Error::Error;
  };

  // Maps a picture's or cloud's coordinates into the file's frame: p -> R p + t.
  struct Pose {
    double w = 1.0, x = 0.0, y = 0.0, z = 0.0;  // unit quaternion, scalar first
    double tx = 0.0, ty = 0.0, tz = 0.0;
  };

  struct Image {
    std::string name;
    Pose pose;
    std::int32_t kind = 0;  // 0 spherical, 1 pinhole, 2 cylindrical
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t blobOffset = 0;  // physical offset of the picture's binary section
    std::uint64_t blobLength = 0;  // bytes of the picture
    bool hasPicture = false;
    std::optional<double> pixelHeight;  // spherical pictures only
  };

  using Field = E57Field;

  struct Cloud {
    std::string name;
    Pose pose;
    std::uint64_t recordCount = 0;
    std::uint64_t fileOffset = 0;  // physical offset of the CompressedVector section
    std::vector<Field> fields;
  };

  // Also what the LAS reader returns: every scan step works on it.
  struct Points {
    std::vector<float> positions;       // x, y, z per point, in the file's frame
    std::vector<std::uint8_t> colours;  // r, g, b per point, or empty
    std::vector<float> normals;         // x, y, z per point, or empty
  };

  // Opens and indexes the file; throws Failure.
  explicit E57File(const std::string& utf8Path);
  ~E57File();
  E57File(const E57File&) = delete;
  E57File& operator=(const E57File&) = delete;

  // The logical range; shorter than asked when the file ends first.
  std::vector<std::uint8_t> read(std::uint64_t logicalOffset, std::uint64_t length) const;

  // The picture's JPEG or PNG bytes; throws Failure.
  std::vector<std::uint8_t> picture(const Image& image) const;
  // Spherical pictures with a picture, in file order.
  std::vector<Image> panoramas() const;
  // The cloud's valid points moved by its pose; throws Failure.
  Points points(const Cloud& cloud, const std::function<void(double)>& progress = {}) const;

  std::string path;
  std::vector<Image> images;
  std::vector<Cloud> clouds;

 private:
  std::string name_;  // the file name, for messages
  ReadOnlyFile file_;
};

// The number of spherical pictures in an E57 file; 0 when it cannot be read. Never throws.
std::uint64_t countE57Panoramas(const std::string& utf8Path);

// (P mod 1024) + (P / 1024) * 1020
std::uint64_t e57LogicalOffset(std::uint64_t physical);
// L + (L / 1020) * 4
std::uint64_t e57PhysicalOffset(std::uint64_t logical);

}  // namespace vesk
