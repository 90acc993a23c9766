/*
 * Checks that LASFile reads positions and colours from plain LAS and refuses what it cannot read
 * with an exact sentence. Small files come from makeTestLas, and patch overwrites header fields at
 * their byte offsets to make the odd ones. Opening a file checks its header and length; points()
 * reads the records later and has to notice a file that was cut in between. Ordinary files are
 * also compared with what @loaders.gl/las reads, run in node.
 */
#include "scan/las_file.h"

#include "selfcheck/scanner_capture_fixtures.h"
#include "tests/scan/npm_reader.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>

namespace vesk {
namespace {

using testsupport::writeBytes;

// What @loaders.gl/las (from npm, under .cache) reads in the file.
nlohmann::json readWithLoadersGl(const std::string& file) {
  const std::string out = testsupport::runNpmReader("read_las.mjs", file);
  try {
    return nlohmann::json::parse(out);
  } catch (const std::exception&) {
    // Output that is not JSON is wrapped as an error object, so the test stops at its check for
    // "position" and shows the text.
    return {{"error", out}};
  }
}

// T is spelled out at the calls because it sets how many bytes are written: a bare 0 would be an
// int and overwrite four. The bytes must already exist, as nothing here grows the string.
template <typename T>
void patch(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

class LASFileTest : public testsupport::TempFolderTest {
 protected:
  std::string write(const std::string& bytes, const std::string& name = "scan.las") {
    writeBytes(path(name), bytes);
    return path(name);
  }
};

TEST_F(LASFileTest, ColoursOfBothDepthsReadAsAnIndependentReaderReadsThem) {
  struct Case {
    const char* name;
    std::uint8_t minor, format;
    std::vector<TestLasPoint> points;
    std::vector<std::uint8_t> colours;
  };
  // Colour fields have 16 bits, though a file may hold 8-bit values in them. When nothing goes
  // above 255, as in eight.las, values are taken as they are; in sixteen.las the high byte is
  // kept, so 65535 becomes 255, 32768 becomes 128 and 255 becomes 0.
  const std::vector<Case> cases = {
      {"eight.las", 2, 3, {{10.5, 21.0, 2.0, 200, 100, 50}, {9.0, 19.25, -1.0, 255, 0, 7}}, {200, 100, 50, 255, 0, 7}},
      {"sixteen.las", 4, 7, {{0, 0, 0, 65535, 32768, 256}, {1, 2, 3, 255, 0, 512}}, {255, 128, 1, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write(makeTestLas(c.points, c.minor, c.format), c.name);
    LASFile las(file);
    EXPECT_EQ(las.pointCount(), c.points.size());
    std::vector<double> progress;
    const E57File::Points points = las.points([&](double f) { progress.push_back(f); });
    EXPECT_EQ(progress, std::vector<double>{0.0});
    ASSERT_EQ(points.positions.size(), 3 * c.points.size());
    EXPECT_TRUE(points.normals.empty());
    EXPECT_EQ(points.colours, c.colours);
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_NEAR(points.positions[3 * i], c.points[i].x, 1e-4);
      EXPECT_NEAR(points.positions[3 * i + 1], c.points[i].y, 1e-4);
      EXPECT_NEAR(points.positions[3 * i + 2], c.points[i].z, 1e-4);
    }

    const nlohmann::json other = readWithLoadersGl(file);
    ASSERT_TRUE(other.contains("position")) << other.dump();
    ASSERT_EQ(other["position"].size(), points.positions.size());
    for (std::size_t i = 0; i < points.positions.size(); ++i)
      EXPECT_NEAR(other["position"][i].get<double>(), points.positions[i], 1e-4);
    ASSERT_EQ(other["size"], 4);  // RGBA
    for (std::size_t i = 0; i < c.points.size(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(other["colour"][4 * i + k], points.colours[3 * i + k]);
  }
}

TEST_F(LASFileTest, HeadersRefusedWithTheirSentences) {
  const std::vector<TestLasPoint> one{{0, 0, 0, 1, 1, 1}};
  std::string laz = makeTestLas(one, 2, 3, 0x80);
  patch<std::uint16_t>(laz, 105, 0);  // refused as LAZ before the record length counts
  // Compression is also known by a variable length record. This one is a bare 54-byte header with
  // the user ID at byte 2, put between the 227-byte file header and the points, so the record
  // count at 100 becomes 1 and the point data offset at 96 becomes 281.
  std::string lazRecord = makeTestLas(one, 2, 3);
  patch<std::uint32_t>(lazRecord, 100, 1);
  std::string vlr(54, '\0');
  std::memcpy(vlr.data() + 2, "laszip encoded", 14);
  lazRecord.insert(227, vlr);
  patch<std::uint32_t>(lazRecord, 96, 227 + 54);
  std::string shortRecords = makeTestLas(one, 2, 3);
  patch<std::uint16_t>(shortRecords, 105, 33);
  std::string format11 = makeTestLas(one, 2, 3);
  // Format 3 takes 34 bytes. One byte is cut off so that the file is just as long as its single
  // 33-byte record claims, leaving the record length as what is wrong.
  shortRecords.resize(shortRecords.size() - 1);
  format11[104] = 11;
  std::string claims = makeTestLas({}, 2, 3);
  patch<std::uint32_t>(claims, 107, 1234567);
  std::string huge = makeTestLas({}, 4, 7);
  // Format 7 records are 36 bytes, and 36 * 2^62 is 9 * 2^64, which wraps to 0: a length check by
  // plain multiplication would let this file through.
  patch<std::uint64_t>(huge, 247, 1ull << 62);  // the record bytes overflow 64 bits
  const std::string lazText = " is compressed (LAZ), which Quillane does not read yet. Export the points as plain LAS.";
  struct Case {
    const char* name;
    std::string bytes;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"short.las", makeTestLas({}, 2, 3).substr(0, 226), " is not a LAS file."},
      {"other.las", "LASX" + makeTestLas({}, 2, 3).substr(4), " is not a LAS file."},
      {"packed.las", laz, lazText},
      {"zipped.las", lazRecord, lazText},
      {"records.las", shortRecords, " could not be read: point format 3 with 33-byte records is not one LAS defines."},
      {"eleven.las", format11, " could not be read: point format 11 with 34-byte records is not one LAS defines."},
      {"claims.las", claims, " could not be read: it is shorter than its 1,234,567 points."},
      {"huge.las", huge, " could not be read: it is shorter than its 4,611,686,018,427,387,904 points."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownText([&] { LASFile las(write(c.bytes, c.name)); }), c.name + c.tail);
  }
  EXPECT_EQ(thrownText([&] { LASFile las(path("missing.las")); }), "missing.las is not a LAS file.");
}

TEST_F(LASFileTest, CountsExtraBytesAndGreyFromIntensity) {
  // LAS 1.4 with a legacy count of 0 reads the 64-bit count; a legacy count that is set wins.
  std::vector<TestLasPoint> five(5, TestLasPoint{1, 2, 3, 0, 0, 0});
  std::string wide = makeTestLas(five, 4, 7);
  EXPECT_EQ(LASFile(write(wide, "wide.las")).pointCount(), 5u);
  patch<std::uint32_t>(wide, 107, 3);
  EXPECT_EQ(LASFile(write(wide, "legacy.las")).pointCount(), 3u);

  EXPECT_TRUE(LASFile(write(makeTestLas({}, 2, 3), "empty.las")).points().positions.empty());

  // Records longer than the format's are stepped over whole.
  std::string extra = makeTestLas({}, 2, 1);
  patch<std::uint16_t>(extra, 105, 30);
  patch<std::uint32_t>(extra, 107, 2);
  std::string records(60, '\0');
  patch<std::int32_t>(records, 30, 5000);  // the second point's x: 10 + 5
  patch<std::uint16_t>(records, 12, 77);
  patch<std::uint16_t>(records, 42, 88);
  extra += records;
  const E57File::Points grey = LASFile(write(extra, "grey.las")).points();
  ASSERT_EQ(grey.positions.size(), 6u);
  EXPECT_NEAR(grey.positions[3], 15.0, 1e-4);
  EXPECT_EQ(grey.colours, (std::vector<std::uint8_t>{77, 77, 77, 88, 88, 88}));
}

TEST_F(LASFileTest, AFileCutAfterOpeningGivesASentence) {
  const std::string file = write(makeTestLas(std::vector<TestLasPoint>(100), 2, 3));
  LASFile las(file);
  // The cut falls between records, after 50 of the 100, so those left are whole and the shortfall
  // shows in the length alone.
  std::filesystem::resize_file(file, 227 + 34 * 50);
  EXPECT_EQ(thrownText([&] { las.points(); }), "scan.las could not be read: it is shorter than its 100 points.");
}

TEST(WithThousands, GroupsOfThree) {
  EXPECT_EQ(withThousands(0), "0");
  EXPECT_EQ(withThousands(999), "999");
  EXPECT_EQ(withThousands(1000), "1,000");
  EXPECT_EQ(withThousands(1234567), "1,234,567");
}

}  // namespace
}  // namespace vesk
