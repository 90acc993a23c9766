#pragma once

#include "core/e57_index.h"
#include "platform/read_only_file.h"
#include "scan/e57_field_decoder.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// An E57 scan: its header and index are read when it opens; pictures and points are read from
// the file on demand, through the page map (1020 data bytes and a 4-byte checksum per page).
// Created, used and destroyed on one thread; reads do not change it.
class E57File {
 public:
  using Failure = E57Failure;
  using Pose = E57Pose;
  using Image = E57Image;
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

}  // namespace vesk
