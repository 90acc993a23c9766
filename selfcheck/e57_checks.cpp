/*
 * Checks E57 reading on data made here, then the matching of a panorama to its scan. The first
 * group works upwards from single field decoders and page offsets to a whole file with points,
 * colours, a pose and a picture. The second colours a sphere of points and paints a panorama with
 * the same grey function of direction, so the turn between them is known before the alignment
 * looks for it. Cloud and picture agree only as long as both use that function.
 */
#include "selfcheck/e57_checks.h"

#include "files/image_io.h"
#include "files/geometry_kit.h"
#include "scan/e57_file.h"
#include "scan/panorama_alignment.h"
#include "selfcheck/e57_writer.h"
#include "selfcheck/selfcheck_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>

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
    // Six 9-bit values fill 54 bits, hence 7 bytes. The first 3 bytes hold two values and 6 bits
    // of the third, which the decoder must keep until the next call. The minimum is added
    // afterwards: 511 becomes 506.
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
    // The cut after 5 bytes falls one byte into the second float. All three values are exact in
    // binary, so they can be compared with ==.
    decoder.feed(bytes, 5, 3, values);
    decoder.feed(bytes + 5, 7, 3, values);
    reportCheck(values == std::vector<double>{1.5, -2.25, 1000000.0}, "E57: floats straddle packets");
  }
  // A 1024-byte page carries 1020 bytes of data and a 4-byte checksum: 2058 is 10 bytes into the
  // third page, so 2 * 1020 + 10 = 2050.
  reportCheck(e57LogicalOffset(1024) == 1020 && e57LogicalOffset(2058) == 2050,
              "E57: logical offsets skip each page's checksum");

  const SelfTestFolder fixture("vesk_selftest_e57");
  const std::string path = fixture.file("scan.e57");
  try {
    const std::vector<double> points{1, 2, 3, -1, 0.5, 2, 0, 0, 10};
    const std::vector<std::uint8_t> colours{255, 0, 10, 20, 30, 40, 200, 100, 50};
    gs::RGB8Image grey;
    grey.width = 64;
    grey.height = 32;
    grey.pixels.assign(64 * 32 * 3, 90);
    const std::vector<std::uint8_t> jpeg = gs::encodeJpeg(grey, 90);

    E57Writer writer;
    // Pushes the data past the first page, where physical and logical offsets differ.
    writer.padTo(1500);
    std::vector<std::vector<std::uint8_t>> streams(6);
    // Points are stored by field, one stream each in the prototype's order: the x stream is 1, -1,
    // 0.
    for (int k = 0; k < 3; ++k) {
      streams[k] = doubleBytes({points[k], points[3 + k], points[6 + k]});
      streams[3 + k] = {colours[k], colours[3 + k], colours[6 + k]};
    }
    const std::uint64_t section = writer.appendPoints(streams);
    const std::uint64_t blob = writer.appendBlob(jpeg);
    // Built after the sections because it holds their offsets. The CDATA name, the &amp; and the
    // empty z, to be read as 0, are cases for the XML reader.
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
    // The pose has no rotation, so its translation alone is added: (1, 2, 3) must read as (11, 22,
    // 3).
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
}

// Takes a unit direction; for one, the sum stays between 8 and 248, so the clamps don't flatten
// the pattern. The sin(a) term repeats only after a full turn, which keeps a half turn from
// looking like none.
std::uint8_t testPanoramaGrey(double x, double y, double z) {
  const double a = std::atan2(y, x);
  const double v = std::cos(2 * a + 0.3) * 40 + std::sin(a) * 60 + 128 + z * 20;
  if (v > 255) return 255;
  if (v < 0) return 0;
  return static_cast<std::uint8_t>(v);
}

// Appends a spiral on a sphere of radius 5, turning by the golden angle at equal steps in z, which
// spreads the points evenly. For count 4, z runs 0.75, 0.25, -0.25, -0.75.
void makeTestShell(int count, std::vector<double>& points, std::vector<std::uint8_t>& colours) {
  for (int i = 0; i < count; ++i) {
    const double a = i * 2.399963, z = 1.0 - (i + 0.5) / (count / 2.0), r = std::sqrt(std::max(0.0, 1 - z * z));
    points.insert(points.end(), {5 * r * std::cos(a), 5 * r * std::sin(a), 5 * z});
    const std::uint8_t g = testPanoramaGrey(r * std::cos(a), r * std::sin(a), z);
    colours.insert(colours.end(), {g, g, g});
  }
}

// Turns each pixel centre into longitude and latitude, then into a direction that r rotates before
// its grey is looked up. The middle of the picture faces +x, and y is negated, so a pixel three
// quarters across looks towards -y.
std::vector<std::uint8_t> renderTestPanorama(const depth::Mat3& r) {
  gs::RGB8Image picture;
  picture.width = 512;
  picture.height = 256;
  picture.pixels.resize(512 * 256 * 3);
  for (int j = 0; j < 256; ++j)
    for (int k = 0; k < 512; ++k) {
      const double lambda = ((k + 0.5) / 512 - 0.5) * 2 * M_PI;
      const double phi = (0.5 - (j + 0.5) / 256) * M_PI;
      const depth::D3 d = r.apply({std::cos(lambda) * std::cos(phi), -std::sin(lambda) * std::cos(phi), std::sin(phi)});
      const std::uint8_t g = testPanoramaGrey(d.x, d.y, d.z);
      std::uint8_t* p = picture.pixels.data() + 3 * (static_cast<std::size_t>(j) * 512 + k);
      p[0] = p[1] = p[2] = g;
    }
  return gs::encodeJpeg(picture, 92);
}

namespace {

// Stores pose in the file but paints the picture with render: equal matrices give a picture that
// sits on its pose, different ones a picture turned against it.
PanoramaAlignment alignWrittenPanorama(const std::vector<double>& points, const std::vector<std::uint8_t>& colours,
                                       const depth::Mat3& pose, const depth::Mat3& render) {
  const SelfTestFolder fixture("vesk_selftest_fit");
  const std::string path = fixture.file("scan.e57");
  const depth::Quaternion q = depth::quaternionFromRotation(pose);
  const double quaternion[4] = {q.w, q.x, q.y, q.z};
  writeTestE57(path, points, colours, renderTestPanorama(render), 512, 256, quaternion, 0.0);
  PanoramaAlignment alignment;
  {
    const E57File file(path);
    alignment = alignPanoramaToScan(file, 0, file.panoramas(), {0, 0, 1});
  }
  return alignment;
}

}  // namespace

void testE57Pictures() {
  std::mt19937 random(5);
  // Joins two 32-bit draws into 53 bits, scaled to -1 up to but not including 1. With the fixed
  // seed this gives the same points on each run, without a library distribution whose results may
  // differ between implementations.
  const auto uniform = [&] {
    const std::uint64_t a = random(), b = random();
    return static_cast<double>((b << 21) + (a >> 11)) * std::ldexp(1.0, -53) * 2 - 1;
  };
  std::vector<double> points;
  std::vector<std::uint8_t> colours;
  while (points.size() < 3 * 2000) {
    const double x = uniform(), y = uniform(), z = uniform();
    const double r = std::sqrt(x * x + y * y + z * z);
    // Dropping the cube's corners keeps directions uniform; dropping the centre avoids dividing by
    // a tiny r.
    if (r < 0.2 || r > 1) continue;
    points.insert(points.end(), {5 * x / r, 5 * y / r, 5 * z / r});
    const std::uint8_t g = testPanoramaGrey(x / r, y / r, z / r);
    colours.insert(colours.end(), {g, g, g});
  }
  const depth::D3 axis{0.2, -0.1, 1.0};
  const double length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
  const depth::Mat3 r0 = depth::rotationFromAxisAngle({axis.x / length, axis.y / length, axis.z / length}, 0.7);
  const depth::Mat3 r90 = depth::rotationFromAxisAngle({0, 0, 1}, M_PI / 2);

  const PanoramaAlignment turned = alignWrittenPanorama(points, colours, r0, r0.compose(r90));
  char figures[128];
  std::snprintf(figures, sizeof figures, "turn %.2f, match %.2f against %.2f as given", turned.turn, turned.score,
                turned.scoreAsGiven);
  reportCheck(!turned.level && std::fabs(turned.turn - 90.0) <= 0.5 && turned.score > 0.9,
              std::string("E57 pictures: a picture turned on its pose is read turned (") + figures + ")");

  // The turn is compared with 0.0 exactly: a good picture must keep its pose, not gain a small
  // refined angle.
  const PanoramaAlignment sitting = alignWrittenPanorama(points, colours, r0, r0);
  reportCheck(!sitting.level && sitting.turn == 0.0 && sitting.scoreAsGiven > 0.9,
              "E57 pictures: one that sits on its pose is read as given");

  gs::RGB8Image partial;
  partial.width = 8;
  partial.height = 3;
  partial.pixels.assign(8 * 3 * 3, 200);
  // A full sphere 8 pixels wide is 4 rows high. Rows take 24 bytes, so byte 71 ends the picture's
  // third row and 72 starts the black row added below.
  const gs::RGB8Image padded = padPanoramaToSphere(partial, 0.75);
  reportCheck(padded.height == 4 && padded.pixels[71] == 200 && padded.pixels[72] == 0,
              "E57 pictures: one covering part of the sphere is padded to the whole of it");
}

}  // namespace vesk
