/*
 * Builds a small E57 file in memory and returns it with the values it was built from, so that a
 * reader's output can be compared with them. One pass over the records fills both the raw columns
 * for packing and the expected lists, which keeps them in step by index. The point section and the
 * picture blobs are written before the XML is put together, since it quotes their offsets, and the
 * writer is finished last. The values follow from the record index alone, with no randomness.
 */
#pragma once

#include "selfcheck/e57_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vesk::testsupport {

// A scan as a scanner exports it: checksummed pages, an index longer than a page, one cloud of
// ScaledInteger coordinates cut into small packets (values straddle them), 8-bit colour,
// intensity and invalid states, and two spherical pictures and one pinhole picture.
struct RichE57 {
  // Invalid records are kept here too, so a test of the valid points must pass over the indices
  // where invalid is not 0. Of the default 500 records, 400 are valid: one in ten has state 1 and
  // one in ten state 2.
  std::vector<double> x, y, z;             // every record, as written (after scaling)
  std::vector<std::uint8_t> red, green, blue;
  std::vector<std::uint64_t> invalid;      // 0 valid, 1 or 2 left out
  std::vector<std::uint8_t> jpeg;          // the bytes of each picture
  std::vector<std::uint8_t> bytes;         // the file
};

inline RichE57 makeRichE57(std::size_t records = 500) {
  RichE57 scan;
  std::vector<std::uint64_t> rawX, rawY, rawZ, r, g, b;
  std::vector<float> intensity;
  for (std::size_t i = 0; i < records; ++i) {
    // 0.001 m steps from -100 m: raw values need 18 bits
    const std::int64_t ix = static_cast<std::int64_t>((i * 7919) % 200001) - 100000;
    // The remainder is taken while the value is unsigned and 100000 comes off after the cast, so
    // the result can go below zero. For i = 2, 209458 % 200001 is 9457, giving iy = -90543, a y of
    // -90.543 m and a raw value of 9457.
    const std::int64_t iy = static_cast<std::int64_t>((i * 104729) % 200001) - 100000;
    const std::int64_t iz = static_cast<std::int64_t>(i % 1000) - 500;
    // A ScaledInteger is stored as its distance above the declared minimum, so -100000 is packed
    // as 0 and 100000 as 200000.
    rawX.push_back(static_cast<std::uint64_t>(ix + 100000));
    rawY.push_back(static_cast<std::uint64_t>(iy + 100000));
    rawZ.push_back(static_cast<std::uint64_t>(iz + 100000));
    scan.x.push_back(ix * 0.001);
    scan.y.push_back(iy * 0.001);
    scan.z.push_back(iz * 0.001);
    scan.red.push_back(static_cast<std::uint8_t>(i % 256));
    scan.green.push_back(static_cast<std::uint8_t>((i * 3) % 256));
    scan.blue.push_back(static_cast<std::uint8_t>(255 - i % 256));
    r.push_back(scan.red.back());
    g.push_back(scan.green.back());
    b.push_back(scan.blue.back());
    intensity.push_back(static_cast<float>(i % 100) / 100.0f);
    scan.invalid.push_back(i % 10 == 3 ? 1 : i % 10 == 7 ? 2 : 0);
  }
  // Intensity is a single-precision Float, stored as its four bytes and not bit-packed.
  std::vector<std::uint8_t> intensityBytes(intensity.size() * 4);
  std::memcpy(intensityBytes.data(), intensity.data(), intensityBytes.size());
  // A tiny valid JPEG is not needed: the bytes only have to come back whole.
  for (int i = 0; i < 3000; ++i) scan.jpeg.push_back(static_cast<std::uint8_t>(i * 31));
  scan.jpeg[0] = 0xFF;
  scan.jpeg[1] = 0xD8;

  E57Writer writer;
  // The streams must come in the order of the prototype's fields in the XML, and the widths must
  // match the ranges declared there: 0 to 255 takes 8 bits, 0 to 2 takes 2, and the 200001
  // possible coordinates take 18, as 2^17 is only 131072. A change in one place must be made in
  // the other.
  const std::uint64_t section = writer.appendPoints(
      {packBits(rawX, 18), packBits(rawY, 18), packBits(rawZ, 18), packBits(r, 8), packBits(g, 8),
       packBits(b, 8), intensityBytes, packBits(scan.invalid, 2)},
      97);
  const std::uint64_t blobA = writer.appendBlob(scan.jpeg);
  const std::uint64_t blobB = writer.appendBlob(scan.jpeg);
  const std::uint64_t blobC = writer.appendBlob(scan.jpeg);
  const auto coordinate = [](const char* name) {
    return std::string("<") + name +
           " type=\"ScaledInteger\" minimum=\"-100000\" maximum=\"100000\" scale=\"0.001\" offset=\"0\"/>";
  };
  const auto colour = [](const char* name) {
    return std::string("<") + name + " type=\"Integer\" minimum=\"0\" maximum=\"255\"/>";
  };
  // Spherical pixel sizes are angles in radians: 64 * 0.098 is 6.272, close to a full turn, and 32
  // * 0.098 is 3.136, close to half of one. Pinhole sizes are metres on the image plane: a focal
  // length of 0.01 over 0.0001 is 100 pixels.
  const auto picture = [&](const char* name, const char* representation, std::uint64_t blob) {
    return std::string("<vectorChild type=\"Structure\"><guid type=\"String\"><![CDATA[{pic-") + name +
           "}]]></guid><name type=\"String\"><![CDATA[" + name + "]]></name>"
           "<pose type=\"Structure\"><rotation type=\"Structure\"><w type=\"Float\">1</w><x type=\"Float\">0</x>"
           "<y type=\"Float\">0</y><z type=\"Float\">0</z></rotation><translation type=\"Structure\">"
           "<x type=\"Float\">0</x><y type=\"Float\">0</y><z type=\"Float\">0</z></translation></pose><" +
           representation + " type=\"Structure\"><jpegImage type=\"Blob\" fileOffset=\"" + std::to_string(blob) +
           "\" length=\"" + std::to_string(scan.jpeg.size()) + "\"/><imageWidth type=\"Integer\">64</imageWidth>"
           "<imageHeight type=\"Integer\">32</imageHeight>" +
           (std::string(representation) == "pinholeRepresentation"
                ? "<focalLength type=\"Float\">0.01</focalLength><pixelWidth type=\"Float\">0.0001</pixelWidth>"
                  "<pixelHeight type=\"Float\">0.0001</pixelHeight><principalPointX type=\"Float\">32</principalPointX>"
                  "<principalPointY type=\"Float\">16</principalPointY>"
                : "<pixelWidth type=\"Float\">0.098</pixelWidth><pixelHeight type=\"Float\">0.098</pixelHeight>") +
           "</" + representation + "></vectorChild>";
  };
  // The pinhole picture stands between the two spherical ones, so a place among the spherical
  // pictures is not a place in images2D: south is the second spherical picture but the third
  // child.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<e57Root type=\"Structure\" xmlns=\"http://www.astm.org/COMMIT/E57/2010-e57-v1.0\">"
      "<formatName type=\"String\"><![CDATA[ASTM E57 3D Imaging Data File]]></formatName>"
      "<guid type=\"String\"><![CDATA[{file-guid}]]></guid>"
      "<versionMajor type=\"Integer\">1</versionMajor><versionMinor type=\"Integer\">0</versionMinor>"
      "<coordinateMetadata type=\"String\"><![CDATA[]]></coordinateMetadata>"
      "<data3D type=\"Vector\" allowHeterogeneousChildren=\"1\"><vectorChild type=\"Structure\">"
      "<guid type=\"String\"><![CDATA[{cloud-guid}]]></guid><name type=\"String\"><![CDATA[station 1]]></name>"
      "<points type=\"CompressedVector\" fileOffset=\"" + std::to_string(section) + "\" recordCount=\"" +
      std::to_string(records) + "\"><prototype type=\"Structure\">" + coordinate("cartesianX") +
      coordinate("cartesianY") + coordinate("cartesianZ") + colour("colorRed") + colour("colorGreen") +
      colour("colorBlue") + "<intensity type=\"Float\" precision=\"single\" minimum=\"0\" maximum=\"1\"/>"
      "<cartesianInvalidState type=\"Integer\" minimum=\"0\" maximum=\"2\"/></prototype>"
      "<codecs type=\"Vector\" allowHeterogeneousChildren=\"1\"></codecs></points>"
      "<colorLimits type=\"Structure\"><colorRedMinimum type=\"Integer\">0</colorRedMinimum>"
      "<colorRedMaximum type=\"Integer\">255</colorRedMaximum><colorGreenMinimum type=\"Integer\">0</colorGreenMinimum>"
      "<colorGreenMaximum type=\"Integer\">255</colorGreenMaximum><colorBlueMinimum type=\"Integer\">0</colorBlueMinimum>"
      "<colorBlueMaximum type=\"Integer\">255</colorBlueMaximum></colorLimits>"
      "<intensityLimits type=\"Structure\"><intensityMinimum type=\"Float\">0</intensityMinimum>"
      "<intensityMaximum type=\"Float\">1</intensityMaximum></intensityLimits>"
      "</vectorChild></data3D><images2D type=\"Vector\" allowHeterogeneousChildren=\"1\">" +
      picture("north", "sphericalRepresentation", blobA) + picture("detail", "pinholeRepresentation", blobB) +
      picture("south", "sphericalRepresentation", blobC) + "</images2D></e57Root>";
  scan.bytes = writer.finish(xml, true);
  return scan;
}

}  // namespace vesk::testsupport
