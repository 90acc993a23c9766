#include "selfcheck/e57_checks.h"

#include "files/image_io.h"
#include "scan/e57_file.h"
#include "selfcheck/e57_writer.h"
#include "selfcheck/selfcheck_runner.h"

#include <cmath>
#include <cstring>
#include <filesystem>

namespace vesk {

void testE57() {
  {
    E57Field field;
    field.kind = 2;
    field.width = 9;
    field.minimum = -5;
    const std::vector<std::uint64_t> written{0, 1, 300, 511, 7, 256};
    const std::vector<std::uint8_t> bytes = packBits(written, 9);
    E57FieldDecoder decoder(field);
    std::vector<double> values;
    decoder.feed(bytes.data(), 3, 6, values);
    decoder.feed(bytes.data() + 3, 4, 6, values);
    bool same = values.size() == 6;
    for (std::size_t i = 0; same && i < 6; ++i) same = values[i] == static_cast<double>(written[i]) - 5.0;
    reportCheck(same, "E57: bit-packed values straddle packets");
  }
  {
    E57Field field;
    field.kind = 0;
    const float written[3] = {1.5f, -2.25f, 1000000.0f};
    std::uint8_t bytes[12];
    std::memcpy(bytes, written, 12);
    E57FieldDecoder decoder(field);
    std::vector<double> values;
    decoder.feed(bytes, 5, 3, values);
    decoder.feed(bytes + 5, 7, 3, values);
    reportCheck(values == std::vector<double>{1.5, -2.25, 1000000.0}, "E57: floats straddle packets");
  }
  reportCheck(e57LogicalOffset(1024) == 1020 && e57LogicalOffset(2058) == 2050,
              "E57: logical offsets skip each page's checksum");

  const std::string path = (std::filesystem::path(selfTestTempFolder()) / "vesk_selftest.e57").string();
  try {
    const std::vector<double> points{1, 2, 3, -1, 0.5, 2, 0, 0, 10};
    const std::vector<std::uint8_t> colours{255, 0, 10, 20, 30, 40, 200, 100, 50};
    gs::RGB8Image grey;
    grey.width = 64;
    grey.height = 32;
    grey.pixels.assign(64 * 32 * 3, 90);
    const std::vector<std::uint8_t> jpeg = gs::encodeJpeg(grey, 90);

    E57Writer writer;
    writer.padTo(1500);
    std::vector<std::vector<std::uint8_t>> streams(6);
    for (int k = 0; k < 3; ++k) {
      streams[k] = doubleBytes({points[k], points[3 + k], points[6 + k]});
      streams[3 + k] = {colours[k], colours[3 + k], colours[6 + k]};
    }
    const std::uint64_t section = writer.appendPoints(streams);
    const std::uint64_t blob = writer.appendBlob(jpeg);
    const std::string xml =
        "<?xml version=\"1.0\"?><e57Root type=\"Structure\"><data3D type=\"Vector\"><vectorChild "
        "type=\"Structure\"><name type=\"String\"><![CDATA[cloud]]></name><pose><rotation><w>1</w><x>0</x>"
        "<y>0</y><z>0</z></rotation><translation><x>10</x><y>20</y><z></z></translation></pose><points "
        "type=\"CompressedVector\" fileOffset=\"" + std::to_string(section) + "\" recordCount=\"3\"><prototype "
        "type=\"Structure\"><cartesianX type=\"Float\"/><cartesianY type=\"Float\"/><cartesianZ type=\"Float\"/>"
        "<colorRed type=\"Integer\" minimum=\"0\" maximum=\"255\"/><colorGreen type=\"Integer\" minimum=\"0\" "
        "maximum=\"255\"/><colorBlue type=\"Integer\" minimum=\"0\" maximum=\"255\"/></prototype></points>"
        "</vectorChild></data3D><images2D type=\"Vector\"><vectorChild><name>pano &amp; one</name>"
        "<sphericalRepresentation><jpegImage type=\"Blob\" fileOffset=\"" + std::to_string(blob) + "\" length=\"" +
        std::to_string(jpeg.size()) + "\"/><imageWidth>64</imageWidth><imageHeight>32</imageHeight>"
        "</sphericalRepresentation></vectorChild></images2D></e57Root>";
    writeFileBytes(path, writer.finish(xml));

    E57File file(path);
    const std::vector<E57File::Image> panoramas = file.panoramas();
    if (panoramas.empty()) throw std::runtime_error("no panorama");
    const std::vector<std::uint8_t> picture = file.picture(panoramas[0]);
    reportCheck(panoramas.size() == 1 && panoramas[0].name == "pano & one" && panoramas[0].width == 64 &&
                    picture.size() == jpeg.size() && picture.size() > 2 && picture[0] == 0xFF && picture[1] == 0xD8,
                "E57: a file's panorama reads back");

    if (file.clouds.empty()) throw std::runtime_error("no cloud");
    const E57File::Points read = file.points(file.clouds[0]);
    bool same = read.positions.size() / 3 == 3 && file.clouds[0].name == "cloud" && read.colours.size() == 9;
    const float shift[3] = {10, 20, 0};
    for (std::size_t i = 0; same && i < 3; ++i) {
      for (int k = 0; k < 3; ++k)
        same = same && std::fabs(read.positions[3 * i + k] - static_cast<float>(points[3 * i + k] + shift[k])) < 0.00001f;
      same = same && read.colours[3 * i] == colours[3 * i] && read.colours[3 * i + 2] == colours[3 * i + 2];
    }
    reportCheck(same, "E57: a cloud's points read back, its pose applied");
  } catch (const std::exception& e) {
    reportCheck(false, std::string("E57: the file made here reads (") + e.what() + ")");
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace vesk
