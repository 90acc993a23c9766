/*
 * Checks how an .fjdata file is split into keyed records, and how records 10 and 6 become a
 * trajectory and the video's times and names. Malformed files are put together from single
 * records, and the pose test uses makeTestFjdData. One test also holds the trajectory parser to a
 * memory budget: the operators new at the end add each request to allocatedBytes, and the test
 * takes the difference around a single call.
 */
#include "scan/fjd_capture_data.h"

#include "selfcheck/scanner_capture_fixtures.h"
#include "tests/support/hostile.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

namespace vesk {
namespace {

using testsupport::readBytes;
using testsupport::writeBytes;

// Bytes asked of operator new in this program, so a parse can be held to what it copies.
std::atomic<std::size_t> allocatedBytes{0};

class FJDDataTest : public testsupport::TempFolderTest {
 protected:
  FJDCapture::Data read(const std::string& bytes, const std::string& name = "walk.fjdata") {
    writeBytes(path(name), bytes);
    return FJDCapture::readData(path(name));
  }
  static std::string record(std::uint64_t key, const std::string& payload) {
    std::string bytes;
    appendFjdRecord(bytes, key, std::nullopt, payload);
    return bytes;
  }
};

TEST_F(FJDDataTest, RecordsMustFillTheFileAndHoldATrajectory) {
  const std::string notData = "walk.fjdata is not an FJD capture's data (.fjdata).";
  const std::string noTrajectory = "walk.fjdata has no trajectory, which the scanner's video is placed by.";
  std::string overlong = record(10, "5\n0 0 0 0 1 0 0 0\n1 0 0 0 1 0 0 0\n");
  // The first byte is set to one more than the bytes there are, so the length stated there runs
  // past the end of the file.
  overlong[0] = static_cast<char>(overlong.size() + 1);
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // The first four cases break the framing and get the wrong-file sentence. The other four are
  // framed correctly but give no trajectory: record 10 is empty or absent, its first line has text
  // after the number, or it holds one sample where two are needed.
  const std::vector<Case> cases = {
      {"empty", "", notData},
      {"short", std::string(23, '\0'), notData},
      {"length past the end", overlong, notData},
      {"trailing bytes", record(10, "5\n0 0 0 0 1 0 0 0\n1 0 0 0 1 0 0 0\n") + "12345", notData},
      {"no payload", record(10, ""), noTrajectory},
      {"no record 10", record(6, "product_type: p2\n"), noTrajectory},
      {"base not whole", record(10, "100.5 s\n0 0 0 0 1 0 0 0\n1 0 0 0 1 0 0 0\n"), noTrajectory},
      {"one sample", record(10, "100\n0 0 0 0 1 0 0 0\n"), noTrajectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrownText([&] { read(c.bytes); }), c.text);
  }
  // readData is called directly, because read() would create the file first.
  EXPECT_EQ(thrownText([&] { FJDCapture::readData(path("none.fjdata")); }),
            "none.fjdata is not an FJD capture's data (.fjdata).");
}

TEST_F(FJDDataTest, TrajectoryAndVideoAsTheScannerWroteThem) {
  // The first line with text is the base time, and a sample's own time is added to it: 100.5 + 1
  // is 101.5. Blank lines, spaces around the base, extra columns and lines of words do no harm.
  const std::string trajectory =
      "\n  100.5  \r\n0 1 2 3 0 0 0 0\n1 1 2 3 1 0 0 0 9 9\nfast walk 4 5\n";
  // Quotes and spaces around a value are dropped, and 750 ms becomes 0.75 s, with the word beside
  // it left out and the time zone gap not applied. The indented version belongs to insta_pano, so
  // the one at the margin is expected.
  const std::string metadata =
      "time_zone_gap_in_mins: -120\nproduct_type: \"p2\" \ninsta_pano:\n  type: X5\n  timestamp_ms:\n    - 750\n"
      "    - \"word\"\n  video_list:\n    - \"/DCIM/Camera01/VID_1.insv\"\n  version: indented\nversion: Scan1.3\n";
  const FJDCapture::Data data = read(record(1, "x") + record(10, trajectory) + record(6, metadata));
  ASSERT_EQ(data.trajectory.size(), 2u);
  EXPECT_EQ(data.trajectory[0].time, 100.5);
  EXPECT_EQ(data.trajectory[1].time, 101.5);
  EXPECT_EQ(data.trajectory[0].qw, 1.0);  // a zero quaternion
  EXPECT_EQ(data.trajectory[1].y, 2.0);
  EXPECT_EQ(data.videoTimes, std::vector<double>{0.75});
  EXPECT_EQ(data.videoList, std::vector<std::string>{"/DCIM/Camera01/VID_1.insv"});
  EXPECT_EQ(data.productType, "p2");
  EXPECT_EQ(data.version, "Scan1.3");
}

TEST_F(FJDDataTest, PosesBetweenSamples) {
  const double h = std::sqrt(0.5);  // a quarter turn about z
  // Sample times are offsets from the base of 1000, so these fall at 1002, 1001 and 1003. At
  // 1001.5 the pose is halfway from x = 0 to x = 2, and at 1002.5 halfway from 2 to 4.
  const FJDCapture::Data data = read(makeTestFjdData(
      1000.5, 1000, {{2, 2, 0, 0, {h, 0, 0, h}}, {1, 0, 0, 0, {h, 0, 0, h}}, {3, 4, 0, 0, {-h, 0, 0, -h}}}, "VID_1.insv"));
  // Stored out of order, searched in order.
  ASSERT_EQ(data.trajectory.size(), 3u);
  EXPECT_EQ(data.trajectory[0].time, 1001.0);
  EXPECT_NEAR(data.videoTimes.at(0), 1000.5, 1e-9);

  const auto first = data.poseAt(1001.0);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->position.x, 0.0, 1e-9);
  const auto half = data.poseAt(1001.5);
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->position.x, 1.0, 1e-9);
  EXPECT_NEAR(half->rotation.apply({1, 0, 0}).y, 1.0, 1e-6);
  // q and -q are one rotation: halfway between them is that rotation, not a blend through zero.
  const auto flipped = data.poseAt(1002.5);
  ASSERT_TRUE(flipped);
  EXPECT_NEAR(flipped->rotation.apply({1, 0, 0}).y, 1.0, 1e-6);
  EXPECT_NEAR(flipped->position.x, 3.0, 1e-9);
  EXPECT_TRUE(data.poseAt(1003.0));
  // The first and last sample times have a pose, but a millisecond outside them there is none:
  // nothing is extrapolated.
  EXPECT_FALSE(data.poseAt(1000.999));
  EXPECT_FALSE(data.poseAt(1003.001));
}

TEST_F(FJDDataTest, ALongLineOfWordsIsReadOnce) {
  // A gzip member (10-byte header, a file name when flagged, raw deflate): 4 MB of words
  // on one line between two samples.
  const std::string gz = readBytes(testsupport::hostileFixture("fjd-long-trajectory-line.fjdata.gz"));
  ASSERT_GT(gz.size(), 18u);
  std::size_t at = 10;
  // The name ends with a zero byte and the deflate data starts just after it. The gzip trailer
  // stays on the range handed over, as deflate marks its own end.
  if (gz[3] & 0x08) at = gz.find('\0', at) + 1;
  int length = 0;
  char* inflated = stbi_zlib_decode_noheader_malloc(gz.data() + at, static_cast<int>(gz.size() - at), &length);
  ASSERT_TRUE(inflated);
  const std::string bytes(inflated, static_cast<std::size_t>(length));
  std::free(inflated);
  EXPECT_EQ(read(bytes, "W.fjdata").trajectory.size(), 2u);

  std::string text = "100\n0 0 0 0 1 0 0 0\n";
  for (int i = 0; i < 50000; ++i) text += "a ";
  text += "\n1 1 0 0 1 0 0 0\n";
  // Taken once the text is built, so its own growth is not counted. The text is 100,037 bytes,
  // which allows about 800 kB; copying the 100,000-byte line for each of the 50,000 words would
  // ask for 5 GB.
  const std::size_t before = allocatedBytes;
  EXPECT_EQ(FJDCapture::parseTrajectory(text).size(), 2u);
  EXPECT_LT(allocatedBytes - before, 8 * text.size());  // not a copy of the line per word
}

TEST(FJDText, LinesSectionsAndValues) {
  EXPECT_EQ(FJDCapture::splitLines("a\r\nb\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(FJDCapture::trimmed("  x \t", " \t"), "x");
  EXPECT_EQ(FJDCapture::trimmed("   ", " "), "");
  const std::string text = "top: 1\nlist:\n  - a\n  -b\n  - c\nother:\n  key: v\n";
  EXPECT_EQ(FJDCapture::sectionLines(text, "list"), (std::vector<std::string>{"  - a", "  -b", "  - c"}));
  // "-b" has no space after the dash, so it is not an item and the list ends there: c is not
  // reached.
  EXPECT_EQ(FJDCapture::listValues(FJDCapture::splitLines(text), "list"), std::vector<std::string>{"a"});
  EXPECT_EQ(FJDCapture::scalarValue(text, "top"), "1");
  EXPECT_EQ(FJDCapture::scalarValue(text, "key"), std::nullopt);
  EXPECT_EQ(FJDCapture::normalisedQuaternion(2, 0, 0, 0)[0], 1.0);
}

}  // namespace
}  // namespace vesk

// The whole family is replaced, so whatever one form allocates another may free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC takes these malloc and free for a mismatch
#endif
namespace {
// A request for 0 bytes still needs a pointer that is not null, hence the 1. allocatedBytes is
// constant-initialised, so allocations made while other globals are being built can already be
// counted.
void* counted(std::size_t size) noexcept {
  vesk::allocatedBytes += size;
  return std::malloc(size ? size : 1);
}
// The plain forms must throw when memory runs out, while the nothrow forms pass on the null from
// counted.
void* countedOrThrow(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t size) { return countedOrThrow(size); }
void* operator new[](std::size_t size) { return countedOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
