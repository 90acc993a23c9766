/*
 * Feeds arbitrary bytes to the E57 reader and makes it decode every cloud and picture it lists,
 * until the first refusal. The input goes through a file in the scratch folder because the reader
 * takes a path. When seeds are asked for, the process writes three files instead and ends before
 * any input is run: a bare header, the self-check's file, and one built here from packed streams.
 * In that last one, the streams, the offsets and the XML describing them have to agree.
 */
#include "scan/e57_file.h"
#include "fuzz/fuzz_support.h"

#include "fuzz/fuzz_file.h"
#include "selfcheck/e57_writer.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vesk::E57File file(fuzzInputFile(data, size, ".e57"));
    // Opening the file only yields the lists; the point and picture data are decoded here. The
    // first Failure skips the remaining entries, and any other exception is a finding.
    for (const auto& cloud : file.clouds) file.points(cloud);
    for (const auto& image : file.images) file.picture(image);
  } catch (const vesk::E57File::Failure&) {
  }
  return 0;
}

namespace {

// Scans as our writer makes them: the self-check's file (double coordinates, 8-bit colour, a
// spherical picture with a pose), and one of scaled-integer coordinates straddling small
// packets, float intensity, normals, invalid states, a constant field and spherical positions.
void writeSeeds(const std::filesystem::path& folder) {
  // 8 signature bytes and 40 zeros make 48, the length of an E57 header, with nothing behind it.
  vesk::fuzz::writeFile(folder / "magic.e57", std::string("ASTM-E57") + std::string(40, '\0'));

  // Only the start and end markers of a JPEG, with no image between them.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  const double pose[4] = {0.9, 0.1, 0.0, 0.3};
  vesk::writeTestE57((folder / "selfcheck.e57").string(), {0, 0, 0, 1, 2, 3, -1, 0.5, 2},
                     {10, 20, 30, 40, 50, 60, 70, 80, 90}, jpeg, 8, 4, pose, 0.39);

  vesk::E57Writer writer;
  std::vector<std::uint64_t> raw, states;
  for (std::uint64_t i = 0; i < 12; ++i) {
    // Scatters the values over 0 to 200000, which fit the 18 bits packed below (up to 262143). For
    // i = 1 the result is 22489, which scale and offset turn into 22.489 - 100 = -77.511.
    raw.push_back((i * 2654435761u) % 200001);
    states.push_back(i % 3);
  }
  std::vector<float> intensity(12);
  for (int i = 0; i < 12; ++i) intensity[i] = static_cast<float>(i) / 11.0f;
  std::vector<std::uint8_t> intensityBytes(intensity.size() * 4);
  std::memcpy(intensityBytes.data(), intensity.data(), intensityBytes.size());
  std::vector<double> normal(12, 0.5);
  // The streams must stand in the order of the XML prototype: x, y, z, intensity, three normals,
  // the invalid state, the row index. The last one is empty because its minimum and maximum are
  // both 7, so no bits are needed to store it.
  const std::uint64_t cartesian = writer.appendPoints(
      {vesk::packBits(raw, 18), vesk::packBits(raw, 18), vesk::packBits(raw, 18), intensityBytes,
       vesk::doubleBytes(normal), vesk::doubleBytes(normal), vesk::doubleBytes(normal), vesk::packBits(states, 2), {}},
      7);
  // Range, azimuth and elevation for three records; the XML's recordCount has to match.
  const std::uint64_t spherical = writer.appendPoints(
      {vesk::doubleBytes({2, 1, 3}), vesk::doubleBytes({1.5, 0, 0}), vesk::doubleBytes({0, 0.2, 0})});
  const std::uint64_t blob = writer.appendBlob(jpeg);
  const std::string scaled = " type=\"ScaledInteger\" minimum=\"0\" maximum=\"200000\" scale=\"0.001\" offset=\"-100\"";
  // Built after the append calls because it quotes the offsets they returned. It also varies the
  // syntax: CDATA, a character reference, single-quoted attributes and elements without a type.
  // Both pictures point at the same blob, and the second spells its length out as 4, so that
  // literal must follow the size of jpeg.
  const std::string xml =
      "<?xml version=\"1.0\"?><e57Root type=\"Structure\"><data3D type=\"Vector\"><vectorChild type=\"Structure\">"
      "<name type=\"String\"><![CDATA[rich &amp; packed]]></name><pose><rotation><w>1</w><x>0</x><y>0</y><z>0.1</z>"
      "</rotation><translation><x>5</x><y>-2</y><z>1</z></translation></pose><points type=\"CompressedVector\" "
      "fileOffset=\"" + std::to_string(cartesian) + "\" recordCount=\"12\"><prototype type=\"Structure\"><cartesianX" +
      scaled + "/><cartesianY" + scaled + "/><cartesianZ" + scaled +
      "/><intensity type=\"Float\" precision=\"single\"/><nor:normalX type=\"Float\"/><nor:normalY type=\"Float\"/>"
      "<nor:normalZ type=\"Float\"/><cartesianInvalidState type=\"Integer\" minimum=\"0\" maximum=\"2\"/><rowIndex "
      "type=\"Integer\" minimum=\"7\" maximum=\"7\"/></prototype></points></vectorChild><vectorChild><points "
      "type=\"CompressedVector\" fileOffset=\"" + std::to_string(spherical) + "\" recordCount=\"3\"><prototype>"
      "<sphericalRange type=\"Float\"/><sphericalAzimuth type=\"Float\"/><sphericalElevation type=\"Float\"/>"
      "</prototype></points></vectorChild></data3D><images2D type=\"Vector\"><vectorChild><name>pano &#233;</name>"
      "<sphericalRepresentation><jpegImage type=\"Blob\" fileOffset=\"" + std::to_string(blob) + "\" length=\"" +
      std::to_string(jpeg.size()) + "\"/><imageWidth>8</imageWidth><imageHeight>4</imageHeight><pixelHeight>0.39"
      "</pixelHeight></sphericalRepresentation></vectorChild><vectorChild><pinholeRepresentation><pngImage "
      "fileOffset='" + std::to_string(blob) + "' length='4'/></pinholeRepresentation></vectorChild></images2D></e57Root>";
  const std::vector<std::uint8_t> rich = writer.finish(xml, true);
  vesk::fuzz::writeFile(folder / "rich.e57", rich.data(), rich.size());
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
