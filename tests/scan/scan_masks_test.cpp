#include "scan/scan_masks.h"

#include "ingest/equirect_reprojection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

std::size_t setCells(const ScanMaskGrid& grid) { return static_cast<std::size_t>(std::count(grid.begin(), grid.end(), 1)); }

TEST(ProjectMaskOntoPanorama, SetsTheCellsTheViewsSampledPixelsSee) {
  const int size = 64;
  const depth::Mat3 m;  // looking along the picture's centre
  std::vector<std::uint8_t> mask(size * size, 0);
  mask[static_cast<std::size_t>(32) * size + 32] = 1;
  ScanMaskGrid grid;
  projectMaskOntoPanorama(mask, size, m, 90.0, grid);
  ASSERT_EQ(grid.size(), static_cast<std::size_t>(kScanMaskWidth) * kScanMaskHeight);
  const depth::D2 at = equirectPixel(m, size, 90.0, 32.5, 32.5, kScanMaskWidth, kScanMaskHeight);
  EXPECT_EQ(setCells(grid), 1u);
  EXPECT_EQ(grid[static_cast<std::size_t>(at.y) * kScanMaskWidth + static_cast<std::size_t>(at.x)], 1);
  // Only every second row and column is sampled: an odd pixel alone sets nothing.
  ScanMaskGrid odd;
  std::vector<std::uint8_t> oddMask(size * size, 0);
  oddMask[static_cast<std::size_t>(33) * size + 33] = 1;
  projectMaskOntoPanorama(oddMask, size, m, 90.0, odd);
  EXPECT_EQ(setCells(odd), 0u);
}

TEST(CombineScanMasks, AnOperatorSeenInEnoughPanoramasIsMasked) {
  struct Case {
    int panoramas;
    int seenIn;
    std::size_t cells;
  };
  // The threshold is max(2, ceil(10 %)): 2 of 5 panoramas, 3 of 25. One cell grows to 7 x 7.
  for (const Case& c : {Case{5, 2, 49}, Case{5, 1, 0}, Case{25, 3, 49}, Case{25, 2, 0}}) {
    std::vector<std::int32_t> counts(static_cast<std::size_t>(kScanMaskWidth) * kScanMaskHeight, 0);
    counts[static_cast<std::size_t>(100) * kScanMaskWidth + 200] = c.seenIn;
    const ScanMaskGrid combined = combineScanMasks(std::nullopt, counts, c.panoramas, 1.0);
    EXPECT_EQ(setCells(combined), c.cells) << c.panoramas << " panoramas, seen in " << c.seenIn;
  }
}

}  // namespace
}  // namespace vesk
