/*
 * Pins the small rules behind frame files: names, fitted sizes, number formatting and JPEG
 * quality.
 */
#include "ingest/frame_naming.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Five digits are a minimum width, so frame 123456 keeps all its digits.
TEST(FrameNaming, FileNames) {
  EXPECT_EQ(frameFileName(1, ""), "f00001.jpg");
  EXPECT_EQ(frameFileName(2, "v03"), "f00002_v03.jpg");
  EXPECT_EQ(frameFileName(17, "lens1"), "f00017_lens1.jpg");
  EXPECT_EQ(frameFileName(123456, ""), "f123456.jpg");
}

// The limit applies to the longer side, never enlarges, and is off at zero or below. Odd results
// drop one pixel, so 333 becomes 332.
TEST(FrameNaming, FitSize) {
  struct Case { int w, h, m, outW, outH; };
  for (const Case& c : {Case{3840, 2160, 1920, 1920, 1080}, Case{1919, 1079, 0, 1918, 1078},
                        Case{1000, 800, 1920, 1000, 800}, Case{1080, 1920, 1280, 720, 1280},
                        Case{333, 333, -5, 332, 332},
                        // 1001 × 0.5 = 500.5 rounds away from zero, then loses its odd pixel.
                        Case{2000, 1001, 1000, 1000, 500}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " max " + std::to_string(c.m));
    int w = 0, h = 0;
    fitSize(c.w, c.h, c.m, w, h);
    EXPECT_EQ(w, c.outW);
    EXPECT_EQ(h, c.outH);
  }
}

TEST(FrameNaming, NumbersAndQuality) {
  EXPECT_EQ(formatFixed(0.4, 6), "0.400000");
  EXPECT_EQ(formatFixed(-120.0, 4), "-120.0000");
  EXPECT_EQ(formatFixed(2.25, 1), "2.2");  // printf rounds the binary value
  // Quality falls by 3 per step from 97 at 2, held between 40 and 97: 10 gives 97 - 3 × 8 = 73.
  struct Case { int q, quality; };
  for (const Case& c : {Case{0, 97}, Case{1, 97}, Case{2, 97}, Case{10, 73}, Case{21, 40},
                        Case{40, 40}})
    EXPECT_EQ(jpegQualityFromQscale(c.q), c.quality) << c.q;
}

}  // namespace
}  // namespace vesk
