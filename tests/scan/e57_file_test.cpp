/*
 * Builds E57 scans in memory, writes them to a temporary folder and checks what the reader makes
 * of them: points, colours, normals, pictures, poses and the exact sentence of a refusal. The
 * bytes come from a rich fixture, from smallE57 for single clouds, or from an E57Writer used
 * directly; E57File then opens the written file, and points() or picture() decode what its index
 * lists. Blobs and point sections must be appended before the XML is composed, because the XML
 * quotes their offsets. Page offsets, XML parsing and the field decoder are also tested on their
 * own, without a file.
 */
#include "scan/e57_file.h"

#include "scan/e57_field_decoder.h"
#include "core/xml_node.h"
#include "selfcheck/e57_writer.h"
#include "tests/scan/e57_fixture.h"
#include "tests/scan/npm_reader.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

namespace vesk {
namespace {

using testsupport::TempFolderTest;

// A file of one cloud with the given prototype children and bytestreams, and the given
// images2D children; the pages carry checksums.
std::vector<std::uint8_t> smallE57(const std::string& prototype, const std::vector<std::vector<std::uint8_t>>& streams,
                                   std::uint64_t records, std::size_t packetBytes = 60000,
                                   const std::string& cloudExtra = "", const std::string& images = "") {
  E57Writer writer;
  // The returned offset goes into the XML below, so the section has to exist first. The cloud gets
  // no name unless cloudExtra supplies one, which is why the expected sentences further down call
  // it "points".
  const std::uint64_t section = writer.appendPoints(streams, packetBytes);
  const std::string xml = "<e57Root><data3D><vectorChild>" + cloudExtra +
                          "<points type=\"CompressedVector\" fileOffset=\"" + std::to_string(section) +
                          "\" recordCount=\"" + std::to_string(records) + "\"><prototype>" + prototype +
                          "</prototype></points></vectorChild></data3D><images2D>" + images +
                          "</images2D></e57Root>";
  return writer.finish(xml, true);
}

// No precision is given, so these fields are 64-bit floats and their streams come from
// doubleBytes, eight bytes a value.
const std::string kDoubleXyz =
    "<cartesianX type=\"Float\"/><cartesianY type=\"Float\"/><cartesianZ type=\"Float\"/>";

class E57FileTest : public TempFolderTest {
 protected:
  // Returns the full path, ready for E57File. With the default name a second write in the same
  // test replaces the first file, and the refusal sentences begin with "scan.e57".
  std::string write(const std::vector<std::uint8_t>& bytes, const std::string& name = "scan.e57") {
    writeFileBytes(path(name), bytes);
    return path(name);
  }
  E57File::Points readCloud(const std::vector<std::uint8_t>& bytes) {
    E57File file(write(bytes));
    // A cloud dropped on opening would otherwise lead to indexing an empty vector; the error makes
    // the test fail with a reason instead.
    if (file.clouds.empty()) throw std::runtime_error("no cloud");
    return file.points(file.clouds[0]);
  }
};

TEST_F(E57FileTest, AScannersFileReadsAsAnIndependentReaderReadsIt) {
  const testsupport::RichE57 scan = testsupport::makeRichE57();
  const std::string file = write(scan.bytes);

  E57File e57(file);
  ASSERT_EQ(e57.clouds.size(), 1u);
  EXPECT_EQ(e57.clouds[0].name, "station 1");
  ASSERT_EQ(e57.images.size(), 3u);
  EXPECT_EQ(e57.images[1].kind, 1);
  // One of the three images is not a panorama, so index 1 means different pictures in images and
  // in panoramas(). countE57Panoramas takes only the path and must agree with the opened file.
  ASSERT_EQ(e57.panoramas().size(), 2u);
  EXPECT_EQ(e57.panoramas()[1].name, "south");
  EXPECT_EQ(countE57Panoramas(file), 2u);
  EXPECT_EQ(e57.picture(e57.panoramas()[1]), scan.jpeg);

  std::vector<double> progress;
  const E57File::Points points = e57.points(e57.clouds[0], [&](double f) { progress.push_back(f); });
  EXPECT_GT(progress.size(), 10u);  // once per packet
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);

  // Invalid points are dropped without leaving gaps, so output point k matches source point
  // kept[k]. If only source point 1 were invalid, kept would begin 0, 2, 3 and output point 1
  // would be compared with source point 2.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < scan.invalid.size(); ++i)
    if (scan.invalid[i] == 0) kept.push_back(i);
  ASSERT_EQ(points.positions.size(), kept.size() * 3);
  ASSERT_EQ(points.colours.size(), kept.size() * 3);
  EXPECT_TRUE(points.normals.empty());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::size_t i = kept[k];
    ASSERT_NEAR(points.positions[3 * k], scan.x[i], 1e-5) << i;
    ASSERT_NEAR(points.positions[3 * k + 2], scan.z[i], 1e-5) << i;
    ASSERT_EQ(points.colours[3 * k], scan.red[i]) << i;
    ASSERT_EQ(points.colours[3 * k + 2], scan.blue[i]) << i;
  }

  // web-e57 checks every page's CRC-32C and must see the same points.
  const std::string json = testsupport::runNpmReader("read_e57.mjs", file);
  const nlohmann::json result = nlohmann::json::parse(json);
  ASSERT_TRUE(result.contains("XYZ")) << json.substr(0, 400);
  std::istringstream lines(result["XYZ"].get<std::string>());
  std::size_t k = 0;
  double x, y, z;
  int r, g, b;
  // Each row is six numbers, and the loop ends at the end of the text or at the first row that
  // does not parse. The bound inside keeps a longer answer from indexing past the points; the
  // count after the loop catches a shorter one.
  while (lines >> x >> y >> z >> r >> g >> b) {
    ASSERT_LT(k, kept.size());
    EXPECT_NEAR(x, points.positions[3 * k], 1e-4);
    EXPECT_NEAR(y, points.positions[3 * k + 1], 1e-4);
    EXPECT_EQ(r, points.colours[3 * k]);
    EXPECT_EQ(g, points.colours[3 * k + 1]);
    ++k;
  }
  EXPECT_EQ(k, kept.size());
}

TEST_F(E57FileTest, OpeningRefusesWhatIsNotAReadableE57) {
  const testsupport::RichE57 scan = testsupport::makeRichE57(20);
  std::vector<std::uint8_t> wide = scan.bytes;
  // The page size is a little-endian number at byte 40 of the header, so 8 in its second byte
  // gives 8 * 256 = 2048.
  wide[40 + 1] = 8;  // page size 2048
  std::vector<std::uint8_t> cut(scan.bytes.begin(), scan.bytes.end() - 1024);  // the index's last page
  const auto withXml = [](const std::string& xml) {
    E57Writer writer;
    return writer.finish(xml);
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string tail;
  };
  // The sentence starts with the file's own name, so each case stores only the rest. The 47 bytes
  // of the first case are one short of the 48-byte header. Opening throws for each case, while
  // counting the panoramas of the same file quietly gives 0.
  const std::vector<Case> cases = {
      {"short.e57", std::vector<std::uint8_t>(scan.bytes.begin(), scan.bytes.begin() + 47), " is not an E57 file."},
      {"empty.e57", {}, " is not an E57 file."},
      {"wide.e57", wide, " could not be read: a page size of 2048 bytes."},
      {"cut.e57", cut, " could not be read: its index is cut short."},
      {"comment.e57", withXml("<e57Root><!-- open"), " could not be read: its index is not readable XML."},
      {"cdata.e57", withXml("<e57Root><![CDATA[open"), " could not be read: its index is not readable XML."},
      {"quote.e57", withXml("<e57Root a=\"open>"), " could not be read: its index is not readable XML."},
      {"text.e57", withXml("just text"), " could not be read: its index is not readable XML."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownText([&] { E57File file(write(c.bytes, c.name)); }), c.name + c.tail);
    EXPECT_EQ(countE57Panoramas(path(c.name)), 0u);
  }
  EXPECT_EQ(thrownText([&] { E57File file(path("missing.e57")); }), "missing.e57 is not an E57 file.");

  // Unclosed elements, no images2D and no data3D: an empty scan, not an error.
  E57File open(write(withXml("<?xml version=\"1.0\"?><e57Root><guid>x"), "open.e57"));
  EXPECT_TRUE(open.images.empty());
  EXPECT_TRUE(open.clouds.empty());
}

TEST(E57Offsets, SkipEachPagesChecksum) {
  // A page is 1024 bytes, of which the last 4 are its checksum, leaving 1020 of content. Physical
  // 1030 is byte 6 of the second page, so 1020 + 6 = 1026; physical 2058 is byte 10 of the third,
  // so 2040 + 10 = 2050. Physical 5000 becomes 4080 + 904 = 4984 and must come back unchanged.
  EXPECT_EQ(e57LogicalOffset(1030), 1026u);
  EXPECT_EQ(e57LogicalOffset(1024), 1020u);
  EXPECT_EQ(e57LogicalOffset(2058), 2050u);
  EXPECT_EQ(e57PhysicalOffset(1020), 1024u);
  EXPECT_EQ(e57PhysicalOffset(e57LogicalOffset(5000)), 5000u);
}

TEST(E57Index, EntitiesQuotesAndDeepNesting) {
  // One string covers several rules: an unknown entity stays as written, the last of two equal
  // attributes wins, CDATA is not decoded, and neither a child's text nor what follows the root
  // joins the root's text. Numbers are read as far as they go, so "4.5e1z" is 45; an empty element
  // counts as 0, but a missing one gives no value.
  const std::unique_ptr<XmlNode> root =
      parseXml("<r a='&#x41;&#233;&nope;' b=\"1\" b=\"2\">x&amp;y<![CDATA[&lt;]]><c/>&#233;<d>4.5e1z</d><e></e></r>tail");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->attribute("a"), "A\xC3\xA9&nope;");
  EXPECT_EQ(root->attribute("b"), "2");
  EXPECT_EQ(root->text, "x&y&lt;\xC3\xA9");
  EXPECT_EQ(root->number("d"), 45.0);
  EXPECT_EQ(root->number("e"), 0.0);
  EXPECT_EQ(root->number("missing"), std::nullopt);
  EXPECT_EQ(decodeEntities("a & b;"), "a & b;");
  EXPECT_EQ(decodeEntities("no amp"), "no amp");
  // Character numbers with no UTF-8 (surrogates, past U+10FFFF) become the replacement character.
  struct Case { const char* text; const char* decoded; };
  // 0x10FFFF is the highest valid character and still takes its four bytes. 57343 is 0xDFFF, the
  // last surrogate, written in decimal. The ten-digit hex number does not fit 32 bits, so cutting
  // it down to that width must not turn it into some other character.
  for (const Case& c : {Case{"&#x10FFFF;", "\xF4\x8F\xBF\xBF"}, Case{"&#xD800;", "\xEF\xBF\xBD"},
                        Case{"&#57343;", "\xEF\xBF\xBD"}, Case{"&#x110000;", "\xEF\xBF\xBD"},
                        Case{"&#xFFFFFFFFFF;", "\xEF\xBF\xBD"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeEntities(c.text), c.decoded);
  }
  // A leading space and plus are skipped and reading stops at the first non-digit. The second
  // number is 2^64, one past the largest value, and must be refused, not wrapped to 0; a minus
  // sign is refused as well.
  EXPECT_EQ(parseUnsigned64(" +42x"), 42u);
  EXPECT_EQ(parseUnsigned64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parseUnsigned64("-3"), std::nullopt);

  // A hostile index nests deeper than any stack; parsing and freeing it must not recurse.
  std::string deep;
  for (int i = 0; i < 300000; ++i) deep += "<a>";
  // The tree is a temporary that is destroyed within this statement, so the line exercises freeing
  // as well as parsing. The elements are left unclosed, which the parser accepts.
  EXPECT_TRUE(parseXml(deep));
}

TEST_F(E57FileTest, PicturesTheirRepresentationsAndPoses) {
  const std::vector<std::uint8_t> jpeg(100, 7);
  E57Writer writer;
  const std::uint64_t blob = writer.appendBlob(jpeg);
  const std::string blobXml = "<jpegImage fileOffset=\"" + std::to_string(blob) + "\" length=\"100\"/>";
  const std::string xml =
      "<e57Root><images2D>"
      "<vectorChild><pinholeRepresentation/><sphericalRepresentation>" + blobXml +
      "<imageWidth>64.9</imageWidth><pixelHeight>0.5</pixelHeight></sphericalRepresentation>"
      "<pose><rotation><w>2</w></rotation><translation><x>1</x><z></z></translation></pose></vectorChild>"
      "<vectorChild><name>no length</name><sphericalRepresentation><jpegImage fileOffset=\"48\" length=\"x\"/>"
      "</sphericalRepresentation><pose><rotation><w>0</w><x>0</x><y>0</y><z>0</z></rotation></pose></vectorChild>"
      "<vectorChild><name>beyond</name><sphericalRepresentation><pngImage fileOffset=\"" + std::to_string(blob) +
      "\" length=\"100000\"/></sphericalRepresentation></vectorChild>"
      "<vectorChild><name>unknown</name><planarRepresentation/></vectorChild>"
      "</images2D></e57Root>";
  E57File file(write(writer.finish(xml)));
  // Four images are listed but the planar one is not kept. A picture with a bad length or with
  // bytes past the end of the file does not stop the opening; it fails only when picture() asks
  // for it.
  ASSERT_EQ(file.images.size(), 3u);
  const E57File::Image& first = file.images[0];
  // Missing or odd values get defaults: no name becomes "image", a width of 64.9 is cut to 64, and
  // the rotation w = 2 is scaled to unit length. The all-zero rotation of the second image cannot
  // be scaled and becomes the identity, w = 1.
  EXPECT_EQ(first.name, "image");
  EXPECT_EQ(first.kind, 0);
  EXPECT_EQ(first.width, 64);
  EXPECT_EQ(first.pixelHeight, 0.5);
  EXPECT_EQ(first.pose.w, 1.0);
  EXPECT_EQ(first.pose.tx, 1.0);
  EXPECT_EQ(file.picture(first), jpeg);
  EXPECT_FALSE(file.images[1].hasPicture);
  EXPECT_EQ(file.images[1].pose.w, 1.0);
  EXPECT_EQ(thrownText([&] { file.picture(file.images[1]); }),
            "scan.e57 could not be read: no length has no picture.");
  EXPECT_EQ(thrownText([&] { file.picture(file.images[2]); }),
            "scan.e57 could not be read: beyond is cut short.");
  EXPECT_EQ(file.panoramas().size(), 2u);  // the picture without bytes is left out
}

TEST_F(E57FileTest, PointFieldsDecodeAsTheirPrototypeSays) {
  // Spherical positions, a constant field, float intensity without a maximum, normals, and an
  // invalid state; float64 values straddle packets of 5 bytes.
  const std::vector<double> range{2, 1, 3}, azimuth{M_PI / 2, 0, 0}, elevation{0, 0, 0};
  const std::vector<float> intensity{0.0f, 0.5f, 1.0f};
  std::vector<std::uint8_t> intensityBytes(12);
  std::memcpy(intensityBytes.data(), intensity.data(), 12);
  const std::string prototype =
      "<sphericalRange type=\"Float\"/><sphericalAzimuth type=\"Float\"/><sphericalElevation type=\"Float\"/>"
      "<intensity type=\"Float\" precision=\"single\"/><rowIndex type=\"Integer\" minimum=\"7\" maximum=\"7\"/>"
      "<nor:normalX type=\"Float\"/><nor:normalY type=\"Float\"/><nor:normalZ type=\"Float\"/>"
      "<sphericalInvalidState type=\"Integer\" minimum=\"0\" maximum=\"2\"/>";
  // The constant rowIndex needs no bits, so its stream is empty yet must keep its place in the
  // list. The invalid state ranges over 0 to 2 and takes two bits a record. With packets this
  // small, the decoder has to carry the first part of an eight-byte value over to the next packet.
  const E57File::Points points = readCloud(smallE57(
      prototype,
      {doubleBytes(range), doubleBytes(azimuth), doubleBytes(elevation), intensityBytes, {},
       doubleBytes({0, 0, 0}), doubleBytes({0, 3, 0}), doubleBytes({0, 0, 0}), packBits({0, 0, 2}, 2)},
      3, 5, "<pose><translation><x>10</x></translation></pose>"));
  ASSERT_EQ(points.positions.size(), 6u);  // the third is invalid
  // The first point has range 2 and azimuth 90 degrees, so it lies at (0, 2, 0), and the pose
  // moves it to (10, 2, 0). The second, range 1 at azimuth 0, ends at x = 11.
  EXPECT_NEAR(points.positions[0], 10.0, 1e-6);
  EXPECT_NEAR(points.positions[1], 2.0, 1e-6);
  EXPECT_NEAR(points.positions[3], 11.0, 1e-6);
  // 0.5 * 255 = 127.5 rounds to 128. It is the brightest point kept, yet it is not stretched to
  // 255. The normal (0, 3, 0) is brought to unit length.
  EXPECT_EQ(points.colours, (std::vector<std::uint8_t>{0, 0, 0, 128, 128, 128}));
  EXPECT_EQ(points.normals, (std::vector<float>{0, 0, 0, 0, 1, 0}));  // a zero normal stays zero

  // With the three colours present, intensity is ignored; a string field drops the cloud.
  const std::string rgb = "<colorRed type=\"Integer\" minimum=\"0\" maximum=\"255\"/><colorGreen type=\"Integer\" "
                          "minimum=\"0\" maximum=\"255\"/><colorBlue type=\"Integer\" minimum=\"0\" maximum=\"255\"/>";
  const E57File::Points coloured =
      readCloud(smallE57(kDoubleXyz + rgb + "<intensity type=\"Float\"/>",
                         {doubleBytes({1}), doubleBytes({2}), doubleBytes({3}), {9}, {8}, {7}, doubleBytes({1})}, 1));
  EXPECT_EQ(coloured.colours, (std::vector<std::uint8_t>{9, 8, 7}));
  E57File strings(write(smallE57(kDoubleXyz + "<label type=\"String\"/>", {{}, {}, {}, {}}, 0), "strings.e57"));
  EXPECT_TRUE(strings.clouds.empty());

  // No packets are read for no records, but the section header is.
  EXPECT_TRUE(readCloud(smallE57(kDoubleXyz, {{}, {}, {}}, 0)).positions.empty());
}

TEST_F(E57FileTest, DamagedPointSectionsGiveTheirSentences) {
  const auto xyz = [](std::size_t n) {
    std::vector<double> v(n, 1.0);
    return std::vector<std::vector<std::uint8_t>>{doubleBytes(v), doubleBytes(v), doubleBytes(v)};
  };
  // The section starts at byte 48 and its header takes 32 bytes, so the first packet starts at 80.
  // Its byte 0 is the type, byte 4 the low byte of the field count, and byte 7 the high byte of
  // the first field's length. Setting that last one to 0x7F turns a length of 16 into 0x7F10 =
  // 32528. The changes come after finish() has written the checksums, yet the sentences expected
  // below name the damaged part.
  std::vector<std::uint8_t> wrongType = smallE57(kDoubleXyz, xyz(2), 2);
  wrongType[e57Physical(48 + 32)] = 5;
  std::vector<std::uint8_t> notThere = smallE57(kDoubleXyz, xyz(2), 2);
  notThere[48] = 0;
  std::vector<std::uint8_t> countOff = smallE57(kDoubleXyz, xyz(2), 2);
  countOff[e57Physical(48 + 32 + 4)] = 4;
  std::vector<std::uint8_t> overrun = smallE57(kDoubleXyz, xyz(2), 2);
  overrun[e57Physical(48 + 32 + 7)] = 0x7F;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // "short" claims three points for two stored, which passes the limit on claimed counts and fails
  // only when the packets run out. The range from -9e18 to 9e18 spans 1.8e19, more than 2^63, and
  // so needs 64 bits.
  std::vector<Case> cases = {
      {"unknown packet", wrongType, "scan.e57 could not be read: a packet of unknown type 5."},
      {"no section", notThere, "scan.e57 could not be read: points's points are not where the index says."},
      {"field count", countOff, "scan.e57 could not be read: a packet with 4 fields, not 3."},
      {"overrun", overrun, "scan.e57 could not be read: a packet's fields overrun it."},
      {"short", smallE57(kDoubleXyz, xyz(2), 3), "scan.e57 could not be read: points ends before its 3 points."},
      {"no positions", smallE57("<cartesianX type=\"Float\"/>", {doubleBytes({1})}, 1),
       "scan.e57 could not be read: points has no point positions."},
      // Counts and widths the section cannot hold are refused before anything is allocated.
      {"huge count", smallE57(kDoubleXyz, xyz(2), 4000000000000000000ull),
       "scan.e57 could not be read: points claims 4000000000000000000 points, more than its section holds."},
      {"64-bit range",
       smallE57("<cartesianX type=\"Integer\" minimum=\"-9e18\" maximum=\"9e18\"/><cartesianY type=\"Float\"/>"
                "<cartesianZ type=\"Float\"/>", xyz(1), 1),
       "scan.e57 could not be read: points's field cartesianX holds values wider than 63 bits."},
  };
  std::string oneBit;
  for (const char* name : {"cartesianX", "cartesianY", "cartesianZ", "colorRed", "colorGreen", "colorBlue", "nor:normalX",
                           "nor:normalY", "nor:normalZ", "cartesianInvalidState"})
    oneBit += "<" + std::string(name) + " type=\"Integer\" minimum=\"0\" maximum=\"1\"/>";
  // Ten one-bit fields take 10 bits a record, so 300 records need 3000 bits, or 375 bytes, while
  // each stream holds a single byte. One field alone would need only 38 bytes; the widths have to
  // be added up for the claim to show as too large.
  cases.push_back({"one-bit fields", smallE57(oneBit, std::vector<std::vector<std::uint8_t>>(10, {0xFF}), 300),
                   "scan.e57 could not be read: points claims 300 points, more than its section holds."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrownText([&] { readCloud(c.bytes); }), c.text);
  }
}

TEST(E57FieldDecoder, RawValuesAddToMinimumsNear64Bits) {
  // Three-bit values 7 and 0 packed in one byte; raw + minimum may pass 2^63 either way.
  struct Case { std::int64_t minimum; double first; double second; };
  // Values are packed from the low bits up, so 0x07 holds 7 and then 0. Near 2^63 doubles are at
  // least 1024 apart, so the large expected values all round to 2^63 or -2^63. What these cases
  // really tell apart is the sign: a sum that wrapped in 64 bits would land at the opposite end.
  for (const Case& c : {Case{5, 12.0, 5.0}, Case{INT64_MAX - 2, 9223372036854775812.0, 9223372036854775805.0},
                        Case{INT64_MIN, -9223372036854775801.0, -9223372036854775808.0}}) {
    SCOPED_TRACE(c.minimum);
    E57Field field;
    field.kind = 2;
    field.width = 3;
    field.minimum = c.minimum;
    E57FieldDecoder decoder(field);
    std::vector<double> values;
    const std::uint8_t byte = 0x07;
    decoder.feed(&byte, 1, 2, values);
    EXPECT_EQ(values, (std::vector<double>{c.first, c.second}));
  }
}

TEST_F(E57FileTest, ACutFileNeverCrashesTheReader) {
  const testsupport::RichE57 scan = testsupport::makeRichE57(200);
  // The stride shares no factor with the 1024-byte page, so the cuts fall at changing places
  // within pages, starting with an empty file. Only the reader's own Failure is accepted; any
  // other exception fails the test.
  for (std::size_t size = 0; size < scan.bytes.size(); size += 97) {
    const std::vector<std::uint8_t> cut(scan.bytes.begin(), scan.bytes.begin() + static_cast<std::ptrdiff_t>(size));
    try {
      E57File file(write(cut));
      for (const E57File::Cloud& cloud : file.clouds) file.points(cloud);
      for (const E57File::Image& image : file.images) file.picture(image);
    } catch (const E57File::Failure&) {
    }
  }
}

}  // namespace
}  // namespace vesk
