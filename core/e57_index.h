#pragma once

#include "core/xml_node.h"
#include "platform/error.h"
#include "platform/read_only_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The E57 container as far as telling scans apart needs it: the header, the page map, the XML
// index and its picture entries. Input classification counts panoramas with it; the scan reader
// (scan/e57_file.h) builds its points and pictures on the same pieces.
namespace vesk {

// An E57 file that cannot be read; the text is the sentence shown to the user, beginning with
// the file's name.
class E57Failure : public Error {
 public:
  using Error::Error;
};

// Maps the picture or cloud into the file's common frame: p becomes R p + t.
struct E57Pose {
  double w = 1.0, x = 0.0, y = 0.0, z = 0.0;  // unit quaternion, scalar first
  double tx = 0.0, ty = 0.0, tz = 0.0;
};

// One usable entry of images2D.
struct E57Image {
  std::string name;
  E57Pose pose;
  std::int32_t kind = 0;  // 0 spherical, 1 pinhole, 2 cylindrical
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t blobOffset = 0;  // physical offset of the picture's binary section
  std::uint64_t blobLength = 0;  // bytes of the picture
  bool hasPicture = false;
  std::optional<double> pixelHeight;  // spherical pictures only
};

// Pages are 1024 bytes, the last 4 a checksum: logical offsets count data bytes only.
std::uint64_t e57LogicalOffset(std::uint64_t physical);
std::uint64_t e57PhysicalOffset(std::uint64_t logical);

// The logical range through the page map; shorter when the file ends first.
std::vector<std::uint8_t> readE57Range(const ReadOnlyFile& file, std::uint64_t logicalOffset, std::uint64_t length);

// Checks the header and parses the index; throws E57Failure naming the file `name`.
std::unique_ptr<XmlNode> readE57Index(const ReadOnlyFile& file, const std::string& name);

// The entries of images2D that have a known representation, in file order.
std::vector<E57Image> readE57Images(const XmlNode& root);
// Identity when absent; the rotation normalised, identity when it has no length.
E57Pose readE57Pose(const XmlNode* element);
// The entry's name child, or the fallback.
std::string e57EntryName(const XmlNode& entry, const char* fallback);
// An attribute as a decimal floating-point number, or as an unsigned 64-bit integer; none when
// absent or not a number.
std::optional<double> e57AttributeNumber(const XmlNode& node, const std::string& name);
std::optional<std::uint64_t> e57AttributeUnsigned(const XmlNode& node, const std::string& name);

// The spherical pictures with bytes of an E57 file; 0 when it cannot be read. Never throws.
std::uint64_t countE57Panoramas(const std::string& utf8Path);

}  // namespace vesk
