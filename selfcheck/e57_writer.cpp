/*
 * Builds small E57 files in memory. Sections are appended to one logical byte stream that has no
 * page checksums in it, and finish() adds the XML, fills in the header and cuts the stream into
 * pages. Offsets stored inside the file are physical, so each passes through e57Physical() on its
 * way out. Sections have to be appended before the XML text is composed, because the XML names
 * their offsets. writeTestE57() shows the whole path: points, picture, XML, pages, disk.
 */
#include "selfcheck/e57_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vesk {

namespace {

// Overwrites eight bytes already in the buffer, lowest byte first whatever the host's order; at +
// 8 must not pass the end of the buffer.
void putU64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void pushU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Bytewise CRC-32C with the reflected polynomial. The register starts as all ones and is inverted
// at the end, and the 256-entry table is filled on the first call and kept for later ones.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t size) {
  static std::uint32_t table[256];
  static bool built = false;
  if (!built) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    built = true;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace

// Each full run of 1020 logical bytes before the offset has a 4-byte checksum behind it. So 1019
// stays 1019, 1020 becomes 1024 and 2040 becomes 2048.
std::uint64_t e57Physical(std::uint64_t logical) { return logical + (logical / 1020) * 4; }

// Reserves the 48-byte file header at offset 0. Only the signature is known now; finish() fills in
// the rest, so the first appended section starts at 48.
E57Writer::E57Writer() : logical_(48, 0) { std::memcpy(logical_.data(), "ASTM-E57", 8); }

std::uint64_t E57Writer::append(const std::vector<std::uint8_t>& bytes) {
  const std::uint64_t at = logical_.size();
  logical_.insert(logical_.end(), bytes.begin(), bytes.end());
  return at;
}

// Only ever grows the stream: an offset already passed changes nothing. It lets a caller place the
// next section at a chosen spot, such as just before a page boundary.
void E57Writer::padTo(std::uint64_t logicalOffset) {
  if (logical_.size() < logicalOffset) logical_.resize(logicalOffset, 0);
}

// Cuts the streams by bytes, not by records, so a value may begin in one packet and end in the
// next. A double stream takes eight times the bytes of a colour stream for the same points, so the
// colours run out first and later packets carry them with length 0. packetBytes must be at least
// 1, since the loop ends only when all streams are used up.
std::uint64_t E57Writer::appendPoints(const std::vector<std::vector<std::uint8_t>>& streams,
                                      std::size_t packetBytes) {
  std::vector<std::uint8_t> packets;
  std::vector<std::size_t> used(streams.size(), 0);
  // A packet is at most 64 KiB, its length in 16 bits.
  const std::size_t room = (65536 - 6 - 2 * streams.size() - 4) / std::max<std::size_t>(streams.size(), 1);
  // With six streams the room is (65536 - 6 - 12 - 4) / 6 = 10919 bytes each, so the default of
  // 60000 is cut to that. The 4 spare bytes leave space for the padding, and the max() above
  // avoids a division by zero when there are no streams.
  packetBytes = std::min(packetBytes, room);
  for (;;) {
    bool left = false;
    for (std::size_t f = 0; f < streams.size(); ++f) left = left || used[f] < streams[f].size();
    if (!left) break;
    // Packet type 1 and a flags byte, then two bytes for the length, which is known only once the
    // packet is padded.
    std::vector<std::uint8_t> packet{1, 0, 0, 0};
    pushU16(packet, static_cast<std::uint16_t>(streams.size()));
    std::vector<std::size_t> take(streams.size());
    // All the lengths come before any stream data, so this loop only measures and the next one
    // copies and moves used[] on.
    for (std::size_t f = 0; f < streams.size(); ++f) {
      take[f] = std::min(packetBytes, streams[f].size() - used[f]);
      pushU16(packet, static_cast<std::uint16_t>(take[f]));
    }
    for (std::size_t f = 0; f < streams.size(); ++f) {
      packet.insert(packet.end(), streams[f].begin() + static_cast<std::ptrdiff_t>(used[f]),
                    streams[f].begin() + static_cast<std::ptrdiff_t>(used[f] + take[f]));
      used[f] += take[f];
    }
    while (packet.size() % 4) packet.push_back(0);
    // The length is stored less one, so that a full packet of 65536 bytes still fits in 16 bits as
    // 65535. It counts the padding too.
    const std::uint16_t lengthField = static_cast<std::uint16_t>(packet.size() - 1);
    packet[2] = static_cast<std::uint8_t>(lengthField);
    packet[3] = static_cast<std::uint8_t>(lengthField >> 8);
    packets.insert(packets.end(), packet.begin(), packet.end());
  }
  // The 32-byte section header holds the section's logical length at byte 8 and the physical
  // offset of its first packet at byte 16. For a section at logical 48 the packets start at 80,
  // which is also physical 80 as no page has ended yet.
  std::vector<std::uint8_t> section(32, 0);
  section[0] = 1;
  const std::uint64_t start = logical_.size();
  putU64(section, 8, 32 + packets.size());
  putU64(section, 16, e57Physical(start + 32));
  section.insert(section.end(), packets.begin(), packets.end());
  append(section);
  return e57Physical(start);
}

// The length at byte 8 includes the 16-byte header, so 100 bytes of data store 116. The type byte
// stays 0, which marks a blob.
std::uint64_t E57Writer::appendBlob(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> blob(16, 0);
  putU64(blob, 8, 16 + bytes.size());
  blob.insert(blob.end(), bytes.begin(), bytes.end());
  return e57Physical(append(blob));
}

// Appends to the stream and changes the header in place, so call it once, after the last section.
std::vector<std::uint8_t> E57Writer::finish(const std::string& xml, bool checksums) {
  const std::uint64_t xmlAt = append(std::vector<std::uint8_t>(xml.begin(), xml.end()));
  putU64(logical_, 24, e57Physical(xmlAt));
  putU64(logical_, 32, xml.size());
  putU64(logical_, 40, 1024);
  // Rounds up to whole pages: 1020 logical bytes make one page, 1021 make two. The rest of the
  // last page stays zero.
  const std::size_t pages = (logical_.size() + 1019) / 1020;
  if (checksums) {  // what other readers check; the self-check leaves these zero
    logical_[8] = 1;
    // Has to be set before the pages are copied, as the header lies in page 0 and is covered by
    // its checksum.
    putU64(logical_, 16, pages * 1024);
  }
  std::vector<std::uint8_t> file(pages * 1024, 0);
  for (std::size_t p = 0; p < pages; ++p) {
    const std::size_t from = p * 1020;
    const std::size_t count = std::min<std::size_t>(1020, logical_.size() - from);
    std::memcpy(file.data() + p * 1024, logical_.data() + from, count);
    if (checksums) {
      // Covers the full 1020 data bytes, including the zero padding of a short last page.
      const std::uint32_t crc = crc32c(file.data() + p * 1024, 1020);
      for (int i = 0; i < 4; ++i) file[p * 1024 + 1020 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
  }
  return file;
}

// Rounds the total up to whole bytes. Two 12-bit values 0xABC and 0x123 take 24 bits and come out
// as BC 3A 12: the middle byte holds the top of the first value and the bottom of the second. The
// width may be at most 64, and higher bits of a value are dropped.
std::vector<std::uint8_t> packBits(const std::vector<std::uint64_t>& values, int width) {
  std::vector<std::uint8_t> out((values.size() * static_cast<std::size_t>(width) + 7) / 8, 0);
  std::size_t bit = 0;
  for (std::uint64_t v : values)
    for (int b = 0; b < width; ++b, ++bit)
      if ((v >> b) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  return out;
}

std::vector<std::uint8_t> doubleBytes(const std::vector<double>& values) {
  std::vector<std::uint8_t> out(values.size() * 8);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

bool writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// colours needs three bytes for each point. The stream order, x, y, z then red, green, blue, must
// match the order of the prototype fields in the XML, as nothing else ties a stream to its field.
void writeTestE57(const std::string& path, const std::vector<double>& points,
                  const std::vector<std::uint8_t>& colours, const std::vector<std::uint8_t>& jpeg,
                  std::int32_t width, std::int32_t height, const double pose[4], double pixelHeight) {
  const std::size_t n = points.size() / 3;
  std::vector<std::vector<std::uint8_t>> streams(6);
  std::vector<double> axis[3];
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      axis[k].push_back(points[3 * i + k]);
      streams[3 + k].push_back(colours[3 * i + k]);
    }
  for (int k = 0; k < 3; ++k) streams[k] = doubleBytes(axis[k]);
  E57Writer writer;
  const std::uint64_t section = writer.appendPoints(streams);
  const std::uint64_t blob = writer.appendBlob(jpeg);
  // Seventeen significant digits bring a double back exactly, so the pose read from the file can
  // be compared with the one passed in.
  char poseText[512];
  std::snprintf(poseText, sizeof poseText,
                "<pose><rotation><w>%.17g</w><x>%.17g</x><y>%.17g</y><z>%.17g</z></rotation>"
                "<translation><x>0</x><y>0</y><z>0</z></translation></pose>",
                pose[0], pose[1], pose[2], pose[3]);
  std::string pixel;
  if (pixelHeight > 0.0) {
    char text[64];
    std::snprintf(text, sizeof text, "<pixelHeight>%f</pixelHeight>", pixelHeight);
    pixel = text;
  }
  const std::string xml =
      "<?xml version=\"1.0\"?><e57Root type=\"Structure\"><data3D type=\"Vector\"><vectorChild "
      "type=\"Structure\"><name type=\"String\"><![CDATA[cloud]]></name><points "
      "type=\"CompressedVector\" fileOffset=\"" + std::to_string(section) + "\" recordCount=\"" +
      std::to_string(n) + "\"><prototype type=\"Structure\"><cartesianX type=\"Float\"/><cartesianY "
      "type=\"Float\"/><cartesianZ type=\"Float\"/><colorRed type=\"Integer\" minimum=\"0\" "
      "maximum=\"255\"/><colorGreen type=\"Integer\" minimum=\"0\" maximum=\"255\"/><colorBlue "
      "type=\"Integer\" minimum=\"0\" maximum=\"255\"/></prototype></points></vectorChild></data3D>"
      "<images2D type=\"Vector\"><vectorChild><name>pano</name>" + std::string(poseText) +
      "<sphericalRepresentation><jpegImage type=\"Blob\" fileOffset=\"" + std::to_string(blob) +
      "\" length=\"" + std::to_string(jpeg.size()) + "\"/><imageWidth>" + std::to_string(width) +
      "</imageWidth><imageHeight>" + std::to_string(height) + "</imageHeight>" + pixel +
      "</sphericalRepresentation></vectorChild></images2D></e57Root>";
  writeFileBytes(path, writer.finish(xml));
}

}  // namespace vesk
