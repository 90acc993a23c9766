/*
 * Checks how depth estimates survive on disk and when they may serve another lens. An estimate
 * goes through DepthReuse::keep into a file named after its image, load brings it back or gives
 * nothing, and depthFor turns it into a map for the target lens. The half-float tests pin the
 * number format of those files. Tests of the kept files work inside a temporary folder, so each
 * one must call keep before it can read.
 */
#include "depth/depth_reuse.h"

#include "files/image_io.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace vesk::depth {
namespace {

namespace fs = std::filesystem;

gs::colmap::CameraModel camera(std::int32_t model, std::uint64_t w, std::uint64_t h, std::vector<double> params) {
  gs::colmap::CameraModel c;
  c.id = 1;
  c.modelId = model;
  c.width = w;
  c.height = h;
  c.params = std::move(params);
  return c;
}

DepthEstimate estimate(int w, int h, float depth) {
  DepthEstimate e;
  e.width = w;
  e.height = h;
  // The cast comes first so that the product is formed in size_t and not in int; normals then take
  // three floats per pixel.
  e.depth.assign(static_cast<std::size_t>(w) * h, depth);
  e.normals.assign(e.depth.size() * 3, 0.0f);
  e.uv = {{0.0, 0.0}};
  e.points = {{0.0, 0.0, depth}};
  return e;
}

TEST(HalfPrecision, AsTheKeptFilesStoreIt) {
  struct Case {
    float value;
    std::uint16_t half;
  };
  // 65520 lies midway between 65504, the largest finite half, and 65536, so it already becomes
  // infinity. 1e-8 is less than half of the smallest subnormal, 2^-24, and falls to a zero that
  // keeps its sign.
  for (const Case& c : {Case{1.0f, 0x3C00}, Case{-2.0f, 0xC000}, Case{70000.0f, 0x7C00}, Case{65520.0f, 0x7C00},
                        Case{65504.0f, 0x7BFF}, Case{1e-8f, 0x0000}, Case{-1e-8f, 0x8000},
                        Case{std::ldexp(1.0f, -24), 0x0001}, Case{std::ldexp(1.0f, -14), 0x0400},
                        Case{std::nanf(""), 0x7E00}, Case{INFINITY, 0x7C00}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(halfFromFloat(c.value), c.half);
  }
  // Ties away from zero: 1 + 2^-11 lies halfway between two halves.
  EXPECT_EQ(halfFromFloat(1.0f + std::ldexp(1.0f, -11)), 0x3C01);
  // These are the edges of the format: smallest and largest subnormal, smallest normal, one,
  // largest finite value and a negative. Widening to float loses nothing, so the way back must
  // give the same bits.
  for (std::uint16_t half : {0x0001, 0x03FF, 0x0400, 0x3C00, 0x7BFF, 0xC000})
    EXPECT_EQ(halfFromFloat(floatFromHalf(half)), half);
  EXPECT_TRUE(std::isnan(floatFromHalf(0x7E00)));
}

class KeptDepth : public testsupport::TempFolderTest {};

TEST_F(KeptDepth, DamagedFilesGiveNothing) {
  DepthReuse::keep(dir_.string(), estimate(3, 2, 2.0f), "a/b\\c.jpg");
  // Both kinds of separator become two underscores, so the file lies directly in the folder and
  // needs no subfolders.
  EXPECT_EQ(fs::path(DepthReuse::path(dir_.string(), "a/b\\c.jpg")).filename(), "a__b__c.jpg.depth");
  ASSERT_TRUE(DepthReuse::load(dir_.string(), "a/b\\c.jpg").has_value());
  EXPECT_FALSE(fs::exists(DepthReuse::path(dir_.string(), "a/b\\c.jpg") + ".part"));

  // One byte more or less than the counts say, and bytes that do not inflate.
  const std::vector<std::uint8_t> packed = gs::readFileBytes(DepthReuse::path(dir_.string(), "a/b\\c.jpg"));
  std::vector<std::uint8_t> payload = gs::zlibDecompress(packed.data(), static_cast<int>(packed.size()));
  for (int change : {+1, -1}) {
    std::vector<std::uint8_t> wrong = payload;
    if (change > 0) wrong.push_back(0); else wrong.pop_back();
    const std::vector<std::uint8_t> repacked = gs::zlibCompress(wrong.data(), static_cast<int>(wrong.size()));
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before load reads them.
    std::ofstream(DepthReuse::path(dir_.string(), "bad.jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(repacked.data()), static_cast<std::streamsize>(repacked.size()));
    EXPECT_FALSE(DepthReuse::load(dir_.string(), "bad.jpg").has_value()) << change;
  }
  std::ofstream(DepthReuse::path(dir_.string(), "junk.jpg")) << "not zlib";
  EXPECT_FALSE(DepthReuse::load(dir_.string(), "junk.jpg").has_value());
  // A huge count in a short file is refused before anything is sized by it.
  payload[16] = payload[17] = payload[18] = payload[19] = 0xFF;
  const std::vector<std::uint8_t> huge = gs::zlibCompress(payload.data(), static_cast<int>(payload.size()));
  std::ofstream(DepthReuse::path(dir_.string(), "huge.jpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(huge.data()), static_cast<std::streamsize>(huge.size()));
  EXPECT_FALSE(DepthReuse::load(dir_.string(), "huge.jpg").has_value());

  // A folder already holds the name the kept file would take, so the write cannot finish and keep
  // must throw rather than return quietly.
  fs::create_directories(dir_ / "blocked.depth");
  EXPECT_THROW(DepthReuse::keep(dir_.string(), estimate(3, 2, 2.0f), "blocked"), std::exception);
}

TEST_F(KeptDepth, OnlyUndistortedDatasetLensesReuseTheDepth) {
  // Parameters are fx, fy, cx, cy; the radial model has one focal length, then cx, cy and two
  // distortion terms, which must both be zero for reuse here.
  const gs::colmap::CameraModel pinhole = camera(1, 80, 60, {50, 50, 40, 30});
  DepthReuse::keep(dir_.string(), estimate(40, 30, 2.0f), "f.jpg");
  struct Case {
    const char* name;
    gs::colmap::CameraModel kept, target;
    bool reused;
  };
  for (const Case& c : {Case{"pinhole", pinhole, pinhole, true},
                        Case{"radial target without distortion", pinhole, camera(3, 80, 60, {50, 40, 30, 0, 0}), true},
                        Case{"radial target with distortion", pinhole, camera(3, 80, 60, {50, 40, 30, 0.01, 0}), false},
                        Case{"kept fisheye", camera(5, 80, 60, {50, 50, 40, 30, 0, 0, 0, 0}), pinhole, false},
                        Case{"kept pinhole of five parameters", camera(1, 80, 60, {50, 50, 40, 30, 1}), pinhole, false}}) {
    SCOPED_TRACE(c.name);
    const DepthReuse reuse({{"f.jpg", c.kept}}, {{"f.jpg", c.target}});
    // The kept file is the same in each case, so only the pair of lenses decides the result.
    EXPECT_EQ(reuse.depthFor(dir_.string(), "f.jpg").has_value(), c.reused);
    EXPECT_FALSE(reuse.depthFor(dir_.string(), "other.jpg").has_value());
  }
  // A lens that sends every pixel outside its image still gives a map, of zeros.
  const DepthReuse away({{"f.jpg", camera(1, 80, 60, {50, 50, 4000, 30})}}, {{"f.jpg", pinhole}});
  // Both focal lengths are 50, so target column u lands at u - 40 + 4000 in the kept lens, far
  // beyond its width of 80.
  const std::optional<DepthMap> zeros = away.depthFor(dir_.string(), "f.jpg");
  ASSERT_TRUE(zeros.has_value());
  // The map takes the size of the kept estimate, 40 wide, not the 80 of the lens.
  EXPECT_EQ(zeros->width, 40);
  EXPECT_TRUE(std::all_of(zeros->depth.begin(), zeros->depth.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace
}  // namespace vesk::depth
