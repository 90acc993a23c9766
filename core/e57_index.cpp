/*
 * Reads the XML index of an E57 file and turns its image entries into plain records. Pages on disk
 * end in a checksum, so two offsets exist: physical ones count every byte of the file, logical
 * ones count data bytes only. The range reader takes a logical offset and returns data with the
 * checksums left out; the index reader converts the header's physical offset before calling it.
 * Structural faults in the header or index throw E57Failure, while absent values inside an entry
 * fall back to defaults.
 */
#include "core/e57_index.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vesk {

namespace {

constexpr std::uint64_t kPage = 1024;
// The last 4 bytes of each page hold its checksum.
constexpr std::uint64_t kPageData = 1020;

std::uint64_t readU64(const std::uint8_t* p) {
  // Copied rather than cast, since the bytes need not be aligned for a 64-bit read.
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

std::optional<E57Image> readImage(const XmlNode& entry) {
  E57Image image;
  const XmlNode* representation = nullptr;
  const char* kinds[] = {"sphericalRepresentation", "pinholeRepresentation", "cylindricalRepresentation"};
  // Stops at the first representation found, which leaves its index in the kind: 0 is spherical, 1
  // pinhole, 2 cylindrical.
  for (int k = 0; k < 3 && !representation; ++k) {
    representation = entry.child(kinds[k]);
    image.kind = k;
  }
  if (!representation) return std::nullopt;
  image.name = e57EntryName(entry, "image");
  image.pose = readE57Pose(entry.child("pose"));
  const auto toInt = [](std::optional<double> v) -> std::int32_t {
    if (!v || !std::isfinite(*v)) return 0;
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined. NaN would pass through the clamp, so it is caught above.
    return static_cast<std::int32_t>(std::clamp(*v, -2147483648.0, 2147483647.0));
  };
  image.width = toInt(representation->number("imageWidth"));
  image.height = toInt(representation->number("imageHeight"));
  if (image.kind == 0) image.pixelHeight = representation->number("pixelHeight");
  const XmlNode* blob = representation->child("jpegImage");
  if (!blob) blob = representation->child("pngImage");
  if (blob) {
    const auto offset = e57AttributeUnsigned(*blob, "fileOffset");
    const auto length = e57AttributeUnsigned(*blob, "length");
    // A picture counts only with both values present. The offset is stored as the file gives it,
    // without conversion.
    if (offset && length) {
      image.blobOffset = *offset;
      image.blobLength = *length;
      image.hasPicture = true;
    }
  }
  return image;
}

}  // namespace

// Physical 2058 is byte 10 of page 2, so it becomes 10 + 2 * 1020 = 2050.
std::uint64_t e57LogicalOffset(std::uint64_t physical) { return (physical % kPage) + (physical / kPage) * kPageData; }

// The inverse for data bytes: 2050 lies past two full pages, so 2 * 4 checksum bytes are added
// back, giving 2058.
std::uint64_t e57PhysicalOffset(std::uint64_t logical) { return logical + (logical / kPageData) * 4; }

// The result may be shorter than asked, or empty; callers that need the whole range must compare
// sizes.
std::vector<std::uint8_t> readE57Range(const ReadOnlyFile& file, std::uint64_t logicalOffset, std::uint64_t length) {
  std::vector<std::uint8_t> out;
  // Bounded by what the file can hold, so a wild length allocates nothing.
  const std::uint64_t logicalSize = e57LogicalOffset(file.size());
  if (logicalOffset >= logicalSize) return out;
  out.reserve(static_cast<std::size_t>(std::min(length, logicalSize - logicalOffset)));
  std::uint64_t l = logicalOffset;
  while (out.size() < length) {
    const std::uint64_t physical = e57PhysicalOffset(l);
    // One chunk never crosses a checksum. For 100 bytes from logical 1000, the first chunk takes
    // 20 bytes at physical 1000 and the second takes 80 at physical 1024.
    const std::uint64_t chunk = std::min<std::uint64_t>(kPageData - l % kPageData, length - out.size());
    // Compared by subtraction, so a huge offset can't overflow a sum. A chunk reaching past the
    // end is left out whole.
    if (physical > file.size() || chunk > file.size() - physical) break;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(chunk));
    const std::size_t got = file.readAt(physical, out.data() + at, static_cast<std::size_t>(chunk));
    if (got < chunk) {  // the file shrank while it was read
      out.resize(at);
      break;
    }
    l += chunk;
  }
  return out;
}

std::unique_ptr<XmlNode> readE57Index(const ReadOnlyFile& file, const std::string& name) {
  std::uint8_t header[48];
  // The tests run in this order so that the signature is compared only after all 48 header bytes
  // have been read.
  if (!file.isOpen() || file.size() < 48 || file.readAt(0, header, 48) != 48 || std::memcmp(header, "ASTM-E57", 8) != 0)
    throw E57Failure(name + " is not an E57 file.");
  const std::uint64_t pageSize = readU64(header + 40);
  // The offset arithmetic is fixed to 1024-byte pages, so any other size would give wrong
  // positions.
  if (pageSize != kPage) throw E57Failure(name + " could not be read: a page size of " + std::to_string(pageSize) + " bytes.");
  const std::uint64_t xmlOffset = readU64(header + 24);
  const std::uint64_t xmlLength = readU64(header + 32);
  const std::vector<std::uint8_t> xml = readE57Range(file, e57LogicalOffset(xmlOffset), xmlLength);
  if (xml.size() < xmlLength) throw E57Failure(name + " could not be read: its index is cut short.");
  std::unique_ptr<XmlNode> root = parseXml(std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()));
  if (!root) throw E57Failure(name + " could not be read: its index is not readable XML.");
  return root;
}

std::vector<E57Image> readE57Images(const XmlNode& root) {
  std::vector<E57Image> images;
  if (const XmlNode* pictures = root.child("images2D"))
    for (const auto& entry : pictures->children)
      if (auto image = readImage(*entry)) images.push_back(std::move(*image));
  return images;
}

E57Pose readE57Pose(const XmlNode* element) {
  E57Pose pose;
  if (!element) return pose;
  if (const XmlNode* rotation = element->child("rotation")) {
    const double w = rotation->number("w").value_or(1.0);
    const double x = rotation->number("x").value_or(0.0);
    const double y = rotation->number("y").value_or(0.0);
    const double z = rotation->number("z").value_or(0.0);
    const double length = std::sqrt(w * w + x * x + y * y + z * z);
    // Scaled to unit length: w = 2 with the rest 0 becomes w = 1. A zero or non-finite length
    // can't be scaled, so the pose keeps its default rotation.
    if (length > 0.0 && std::isfinite(length)) {
      pose.w = w / length;
      pose.x = x / length;
      pose.y = y / length;
      pose.z = z / length;
    }
  }
  if (const XmlNode* translation = element->child("translation")) {
    pose.tx = translation->number("x").value_or(0.0);
    pose.ty = translation->number("y").value_or(0.0);
    pose.tz = translation->number("z").value_or(0.0);
  }
  return pose;
}

std::string e57EntryName(const XmlNode& entry, const char* fallback) {
  const XmlNode* name = entry.child("name");
  return name ? name->text : std::string(fallback);
}

std::optional<double> e57AttributeNumber(const XmlNode& node, const std::string& name) {
  const std::optional<std::string> text = node.attribute(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // Nothing was parsed if the end pointer hasn't moved. Trailing text is accepted: "12abc" gives
  // 12.
  if (end == text->c_str()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> e57AttributeUnsigned(const XmlNode& node, const std::string& name) {
  const std::optional<std::string> text = node.attribute(name);
  if (!text) return std::nullopt;
  return parseUnsigned64(*text);
}

std::uint64_t countE57Panoramas(const std::string& utf8Path) {
  try {
    const ReadOnlyFile file(utf8Path);
    const std::unique_ptr<XmlNode> root = readE57Index(file, fileNameOf(utf8Path));
    std::uint64_t count = 0;
    // Counts spherical images that carry picture data; an entry lacking its offset or length is
    // not counted.
    for (const E57Image& image : readE57Images(*root)) count += image.kind == 0 && image.hasPicture ? 1 : 0;
    return count;
  } catch (const std::exception&) {
    // A file that can't be read gives the same 0 as one without panoramas.
    return 0;
  }
}

}  // namespace vesk
