/*
 * Opens an E57 file, lists its clouds and pictures from the XML index, and decodes their contents
 * on request. The constructor fills the lists; points() takes a cloud from them, checks its record
 * count against the section's size, then walks the packets and hands each bytestream to the
 * decoder of its field. Decoded values gather in per-record arrays, and a last pass drops invalid
 * records and applies the cloud's pose. Offsets stored in the file are physical and go through
 * e57LogicalOffset before a read.
 */
#include "scan/e57_file.h"

#include "core/text.h"
#include "core/xml_node.h"
#include "files/geometry_kit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vesk {

namespace {

// Copied rather than cast, so the pointer needs no alignment. The bytes are taken in the host's
// order, which must be little-endian like the file's.
std::uint64_t readU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint16_t readU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The bits needed to write the unsigned range; 64 marks a range too wide to decode.
std::int32_t bitsFor(std::uint64_t range) {
  // A range of 0 needs 0 bits, 255 needs 8 and 256 needs 9.
  std::int32_t bits = 0;
  while (range) {
    ++bits;
    range >>= 1;
  }
  return bits;
}

// Builds a cloud from one data3D entry. An empty result makes the constructor pass over the entry,
// so one that lacks its points, prototype, offset or count does not stop the file from opening.
// Fields keep the prototype's order, because points() matches them to bytestreams by position.
std::optional<E57File::Cloud> readCloud(const XmlNode& entry) {
  const XmlNode* points = entry.child("points");
  if (!points || points->attribute("type") != "CompressedVector") return std::nullopt;
  const XmlNode* prototype = points->child("prototype");
  const auto offset = e57AttributeUnsigned(*points, "fileOffset");
  const auto count = e57AttributeUnsigned(*points, "recordCount");
  if (!prototype || !offset || !count) return std::nullopt;
  E57File::Cloud cloud;
  cloud.fileOffset = *offset;
  cloud.recordCount = *count;
  for (const auto& child : prototype->children) {
    E57File::Field field;
    field.name = child->name;
    const std::string type = child->attribute("type").value_or("");
    const std::optional<double> minimum = e57AttributeNumber(*child, "minimum");
    const std::optional<double> maximum = e57AttributeNumber(*child, "maximum");
    if (type == "Float") {
      // A float without a precision attribute counts as double.
      field.kind = child->attribute("precision") == "single" ? 0 : 1;
      field.maximumValue = maximum.value_or(1.0);
    } else if (type == "Integer" || type == "ScaledInteger") {
      field.kind = 2;
      const double lo = std::trunc(minimum.value_or(0.0));
      const double hi = std::trunc(maximum.value_or(0.0));
      // Limits that do not fit 64 bits, or a range of 64 bits, cannot be decoded.
      constexpr double kLimit = 9.2233720368547748e18;
      // Negated as a whole so that NaN lands here too. Converting a double outside the 64-bit
      // range to an integer would be undefined.
      if (!(lo > -kLimit && lo < kLimit && hi > -kLimit && hi < kLimit)) {
        field.unreadable = true;
      } else {
        field.minimum = static_cast<std::int64_t>(lo);
        const auto top = static_cast<std::int64_t>(hi);
        // Subtracted unsigned because the distance between two signed limits can overflow: -1 to 1
        // wraps to 2, which takes 2 bits. A maximum not above the minimum gives 0, a constant
        // field.
        const std::uint64_t range =
            top > field.minimum ? static_cast<std::uint64_t>(top) - static_cast<std::uint64_t>(field.minimum) : 0;
        field.width = bitsFor(range);
        // The decoder treats a width of 64 as a constant, so the field is marked here and points()
        // refuses it.
        if (field.width >= 64) field.unreadable = true;
      }
      if (type == "ScaledInteger") {
        field.scale = e57AttributeNumber(*child, "scale").value_or(1.0);
        field.offset = e57AttributeNumber(*child, "offset").value_or(0.0);
      }
      // Scaled like the decoded values, since points() divides by it to bring colours to 0..255.
      field.maximumValue = maximum.value_or(0.0) * field.scale + field.offset;
    } else {
      // One field of another type drops the whole cloud: leaving out just that field would shift
      // the ones after it onto the wrong bytestreams.
      return std::nullopt;
    }
    cloud.fields.push_back(std::move(field));
  }
  cloud.name = e57EntryName(entry, "points");
  cloud.pose = readE57Pose(entry.child("pose"));
  return cloud;
}

// Where points() puts a field's values. Fields with the role Other are still decoded, as the
// packet walk waits for every field, but their values are dropped.
enum class Role { Other, Position, Spherical, Normal, Colour, Intensity, Invalid };

// The slot is the place within a record's triple, so a value lands at 3 * record + slot.
struct FieldRole {
  Role role = Role::Other;
  int slot = 0;
};

// Names must match exactly, case and prefix included; an unknown name gets the role Other.
FieldRole roleOf(const std::string& name) {
  static const struct {
    const char* name;
    Role role;
    int slot;
  } kRoles[] = {{"cartesianX", Role::Position, 0},       {"cartesianY", Role::Position, 1},
                {"cartesianZ", Role::Position, 2},       {"sphericalRange", Role::Spherical, 0},
                {"sphericalAzimuth", Role::Spherical, 1}, {"sphericalElevation", Role::Spherical, 2},
                {"nor:normalX", Role::Normal, 0},        {"nor:normalY", Role::Normal, 1},
                {"nor:normalZ", Role::Normal, 2},        {"colorRed", Role::Colour, 0},
                {"colorGreen", Role::Colour, 1},         {"colorBlue", Role::Colour, 2},
                {"intensity", Role::Intensity, 0},       {"cartesianInvalidState", Role::Invalid, 0},
                {"sphericalInvalidState", Role::Invalid, 0}};
  for (const auto& r : kRoles)
    if (name == r.name) return {r.role, r.slot};
  return {};
}

// Clamps before converting, so the cast stays in range. A 16-bit 32768 with scale 255 / 65535 is
// about 127.502 and becomes 128.
std::uint8_t colourByte(double value, double scale) {
  const double v = value * scale;
  if (!(v > 0.0)) return 0;  // NaN too
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(std::lround(v));
}

}  // namespace

E57File::E57File(const std::string& utf8Path) : path(utf8Path), name_(fileNameOf(utf8Path)), file_(utf8Path) {
  const std::unique_ptr<XmlNode> root = readE57Index(file_, name_);
  images = readE57Images(*root);
  if (const XmlNode* data = root->child("data3D"))
    for (const auto& entry : data->children)
      if (auto cloud = readCloud(*entry)) clouds.push_back(std::move(*cloud));
}

E57File::~E57File() = default;

std::vector<std::uint8_t> E57File::read(std::uint64_t logicalOffset, std::uint64_t length) const {
  return readE57Range(file_, logicalOffset, length);
}

std::vector<std::uint8_t> E57File::picture(const Image& image) const {
  if (!image.hasPicture) throw Failure(name_ + " could not be read: " + image.name + " has no picture.");
  // The picture's bytes come after the blob's 16-byte section header. If adding 16 would wrap,
  // nothing is read and the check below throws, even for a blob of length 0.
  const std::uint64_t start = e57LogicalOffset(image.blobOffset);
  std::vector<std::uint8_t> bytes;
  if (start <= UINT64_MAX - 16) bytes = read(start + 16, image.blobLength);
  if (bytes.size() < image.blobLength || start > UINT64_MAX - 16)
    throw Failure(name_ + " could not be read: " + image.name + " is cut short.");
  return bytes;
}

std::vector<E57File::Image> E57File::panoramas() const {
  std::vector<Image> out;
  for (const Image& image : images)
    if (image.kind == 0 && image.hasPicture) out.push_back(image);
  return out;
}

// Works in three stages: sort the fields into roles and check the claims of the index, decode the
// packets into arrays indexed by record, then filter, convert and move the points.
E57File::Points E57File::points(const Cloud& cloud, const std::function<void(double)>& progress) const {
  const std::uint64_t n = cloud.recordCount;
  std::vector<FieldRole> roles;
  bool spherical = false;
  int cartesian = 0, normalFields = 0, colourFields = 0;
  bool intensity = false, invalid = false;
  std::uint64_t recordBits = 0;
  for (const Field& field : cloud.fields) {
    roles.push_back(roleOf(field.name));
    switch (roles.back().role) {
      // The range field alone marks the cloud as spherical.
      case Role::Spherical: spherical = spherical || roles.back().slot == 0; break;
      case Role::Position: ++cartesian; break;
      case Role::Normal: ++normalFields; break;
      case Role::Colour: ++colourFields; break;
      case Role::Intensity: intensity = true; break;
      case Role::Invalid: invalid = true; break;
      case Role::Other: break;
    }
    if (field.unreadable)
      throw Failure(name_ + " could not be read: " + cloud.name + "'s field " + field.name +
                    " holds values wider than 63 bits.");
    // Sums the bits one record takes over all fields; constant integers add none. The total bounds
    // the record count below.
    const std::uint64_t bits = field.kind == 0 ? 32 : field.kind == 1 ? 64 : static_cast<std::uint64_t>(field.width);
    recordBits += bits;
  }
  if (!spherical && cartesian < 3)
    throw Failure(name_ + " could not be read: " + cloud.name + " has no point positions.");
  // With spherical positions the Cartesian fields are stored in the same slots, then read as
  // spherical; that follows the index's own claim.
  for (FieldRole& r : roles)
    if (r.role == Role::Spherical) r.role = Role::Position;

  std::uint8_t header[32];
  // In the section header, byte 0 is the section type, 1 for a compressed vector; the length
  // starts at byte 8 and the physical offset of the first packet at byte 16.
  const std::vector<std::uint8_t> head = read(e57LogicalOffset(cloud.fileOffset), 32);
  if (head.size() < 32 || head[0] != 1)
    throw Failure(name_ + " could not be read: " + cloud.name + "'s points are not where the index says.");
  std::memcpy(header, head.data(), 32);
  const std::uint64_t sectionStart = e57LogicalOffset(cloud.fileOffset);
  const std::uint64_t sectionLength = readU64(header + 8);
  const std::uint64_t logicalSize = e57LogicalOffset(file_.size());
  // Saturates instead of wrapping, so a huge stated length cannot put the end before the start.
  const std::uint64_t end = sectionLength > UINT64_MAX - sectionStart ? UINT64_MAX : sectionStart + sectionLength;
  // Each record takes one value of every field's stream (and at least one bit): a count the
  // section's bytes cannot carry is refused before anything is allocated for it.
  const std::uint64_t available = std::min(end, logicalSize) - std::min(sectionStart, logicalSize);
  // Three float32 and three 8-bit colours make 120 bits a record, so 1500 bytes carry at most 100
  // records. A cloud of constants has 0 bits, and the floor of 1 avoids dividing by it.
  const std::uint64_t carried = available > UINT64_MAX / 8 ? UINT64_MAX : available * 8 / std::max<std::uint64_t>(recordBits, 1);
  if (n > carried)
    throw Failure(name_ + " could not be read: " + cloud.name + " claims " + std::to_string(n) +
                  " points, more than its section holds.");

  // Normals and colours count only with all three components. Intensity fills the channels as grey
  // when full colour is absent.
  const bool hasNormals = normalFields == 3;
  const bool hasColour = colourFields == 3;
  std::vector<float> slots(static_cast<std::size_t>(n) * 3, 0.0f);
  std::vector<float> normalSlots(hasNormals ? static_cast<std::size_t>(n) * 3 : 0, 0.0f);
  std::vector<std::uint8_t> channels(hasColour || intensity ? static_cast<std::size_t>(n) * 3 : 0, 0);
  std::vector<std::uint8_t> flags(invalid ? static_cast<std::size_t>(n) : 0, 0);
  std::vector<double> colourScale;
  std::vector<E57FieldDecoder> decoders;
  for (const Field& field : cloud.fields) {
    // Maps the field's maximum to 255; without a positive maximum the values are used as they are.
    colourScale.push_back(field.maximumValue > 0.0 ? 255.0 / field.maximumValue : 1.0);
    decoders.emplace_back(field);
  }

  // Spreads one field's new values over the records from `first` on. Fields advance at their own
  // pace, so a record can be completed by several packets. Indices stay below n because the
  // decoders stop there.
  const auto store = [&](std::size_t f, std::uint64_t first, const std::vector<double>& values) {
    const FieldRole r = roles[f];
    for (std::size_t k = 0; k < values.size(); ++k) {
      const std::size_t i = static_cast<std::size_t>(first + k);
      const double v = values[k];
      switch (r.role) {
        case Role::Position: slots[3 * i + r.slot] = static_cast<float>(v); break;
        case Role::Normal:
          if (hasNormals) normalSlots[3 * i + r.slot] = static_cast<float>(v);
          break;
        case Role::Colour:
          if (hasColour) channels[3 * i + r.slot] = colourByte(v, colourScale[f]);
          break;
        case Role::Intensity:
          if (!hasColour) channels[3 * i] = channels[3 * i + 1] = channels[3 * i + 2] = colourByte(v, colourScale[f]);
          break;
        case Role::Invalid: flags[i] = v != 0.0 || std::isnan(v) ? 1 : 0; break;
        default: break;
      }
    }
  };

  const auto allDelivered = [&] {
    for (const E57FieldDecoder& d : decoders)
      if (d.delivered() < n) return false;
    return true;
  };
  std::uint64_t position = e57LogicalOffset(readU64(header + 16));
  std::vector<double> values;
  // Compared by subtraction so that a position near the top of 64 bits cannot wrap.
  while (position <= end && end - position >= 4) {
    if (allDelivered()) break;
    const std::vector<std::uint8_t> packetHead = read(position, 6);
    if (packetHead.size() < 4) break;
    // The packet stores its length minus one: 1023 means 1024 bytes. The length is therefore at
    // least 1 and the walk moves forward.
    const std::uint64_t length = static_cast<std::uint64_t>(readU16(packetHead.data() + 2)) + 1;
    const std::uint64_t next = position + length;
    const unsigned type = packetHead[0];
    if (type > 2)
      throw Failure(name_ + " could not be read: a packet of unknown type " + std::to_string(type) + ".");
    // Only type 1 carries data; index packets (0) and empty packets (2) are stepped over.
    if (type == 1) {
      const std::vector<std::uint8_t> packet = read(position, length);
      if (packet.size() < length || length < 6) throw Failure(name_ + " could not be read: a packet is cut short.");
      const std::size_t count = readU16(packet.data() + 4);
      if (count != cloud.fields.size())
        throw Failure(name_ + " could not be read: a packet with " + std::to_string(count) + " fields, not " +
                      std::to_string(cloud.fields.size()) + ".");
      // A table of 2-byte stream sizes follows the 6-byte packet header; with three fields the
      // data starts at byte 12. Checking this first keeps the subtraction in the loop from
      // wrapping.
      std::size_t at = 6 + 2 * count;
      if (at > packet.size()) throw Failure(name_ + " could not be read: a packet's fields overrun it.");
      for (std::size_t f = 0; f < count; ++f) {
        const std::size_t size = readU16(packet.data() + 6 + 2 * f);
        if (size > packet.size() - at) throw Failure(name_ + " could not be read: a packet's fields overrun it.");
        // Must be read before feed, which advances it.
        const std::uint64_t first = decoders[f].delivered();
        values.clear();
        decoders[f].feed(packet.data() + at, size, n, values);
        store(f, first, values);
        at += size;
      }
      if (progress) {
        std::uint64_t least = n;
        // Progress follows the field that is furthest behind, as a record is complete only when
        // all its fields are.
        for (const E57FieldDecoder& d : decoders) least = std::min(least, d.delivered());
        progress(static_cast<double>(std::min(least, n)) / static_cast<double>(std::max<std::uint64_t>(n, 1)));
      }
    }
    position = next;
  }
  if (!allDelivered())
    throw Failure(name_ + " could not be read: " + cloud.name + " ends before its " + std::to_string(n) + " points.");

  const depth::Mat3 r = depth::rotationFromQuaternion({cloud.pose.w, cloud.pose.x, cloud.pose.y, cloud.pose.z});
  const depth::D3 t{cloud.pose.tx, cloud.pose.ty, cloud.pose.tz};
  Points out;
  out.positions.reserve(slots.size());
  if (!channels.empty()) out.colours.reserve(channels.size());
  if (hasNormals) out.normals.reserve(normalSlots.size());
  // Skipped records leave no gap, so the result can hold fewer than n points. Colours and normals
  // are added only after the same tests as the position, which keeps the arrays parallel.
  for (std::size_t i = 0; i < n; ++i) {
    if (invalid && flags[i]) continue;
    double x = slots[3 * i], y = slots[3 * i + 1], z = slots[3 * i + 2];
    // The slots hold range, azimuth and elevation, with angles in radians. Range 2, azimuth pi/2
    // and elevation 0 give about (0, 2, 0).
    if (spherical) {
      const double range = x, azimuth = y, elevation = z;
      x = range * std::cos(elevation) * std::cos(azimuth);
      y = range * std::cos(elevation) * std::sin(azimuth);
      z = range * std::sin(elevation);
    }
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
    const depth::D3 p = r.apply({x, y, z});
    out.positions.insert(out.positions.end(), {static_cast<float>(p.x + t.x), static_cast<float>(p.y + t.y),
                                               static_cast<float>(p.z + t.z)});
    if (!channels.empty()) out.colours.insert(out.colours.end(), channels.begin() + 3 * i, channels.begin() + 3 * i + 3);
    if (hasNormals) {
      depth::D3 m{normalSlots[3 * i], normalSlots[3 * i + 1], normalSlots[3 * i + 2]};
      const double length = std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
      // A normal is a direction, so it is rotated but not translated. One of zero length stays
      // zero instead of being divided by its length.
      if (length > 0.0) m = r.apply({m.x / length, m.y / length, m.z / length});
      out.normals.insert(out.normals.end(), {static_cast<float>(m.x), static_cast<float>(m.y), static_cast<float>(m.z)});
    }
  }
  return out;
}

}  // namespace vesk
