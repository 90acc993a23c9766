/*
 * Finds the parts of a scanner's panoramas that are not the scene and turns them into one mask per
 * pinhole view. Cells that barely change between consecutive thumbnails are taken as the scanner,
 * and person masks from views are projected back onto the same grid. combineScanMasks merges the
 * scanner grid with per-cell operator counts and the uncovered bottom rows, and writeScanViewMasks
 * re-projects the result into each view. All grids are row-major and share one size, and columns
 * wrap because a panorama's left and right edges meet.
 */
#include "scan/scan_masks.h"

#include "core/ingest_error.h"
#include "depth/mask_kit.h"
#include "files/image_resize.h"
#include "ingest/equirect_reprojection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vesk {

namespace {
constexpr int kW = kScanMaskWidth;
constexpr int kH = kScanMaskHeight;
}  // namespace

// Grows along rows first, then along columns, which gives the full square at far less cost: with
// radius 2 a single cell becomes 5 x 5. Both passes stop at the first hit.
ScanMaskGrid dilateGrid(const ScanMaskGrid& mask, int width, int height, int radius, bool wrap) {
  ScanMaskGrid across(mask.size(), 0), out(mask.size(), 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int d = -radius; d <= radius && !across[y * width + x]; ++d) {
        int xx = x + d;
        // The double modulo keeps negative columns in range: -1 in a width of 512 becomes 511.
        // Rows do not wrap.
        if (wrap) xx = ((xx % width) + width) % width;
        else if (xx < 0 || xx >= width) continue;
        if (mask[y * width + xx]) across[y * width + x] = 1;
      }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int d = -radius; d <= radius && !out[y * width + x]; ++d) {
        const int yy = y + d;
        if (yy >= 0 && yy < height && across[yy * width + x]) out[y * width + x] = 1;
      }
  return out;
}

// Flood fill with an explicit stack. It reads mask and clears cells in out, so clearing one region
// cannot affect the search for another. A region of exactly the minimum size is kept.
ScanMaskGrid filterGridRegions(const ScanMaskGrid& mask, int width, int height, int minimum, bool wrap) {
  ScanMaskGrid out = mask;
  std::vector<std::int32_t> label(mask.size(), -1);
  std::vector<int> region, stack;
  for (int start = 0; start < width * height; ++start) {
    if (!mask[start] || label[start] >= 0) continue;
    region.clear();
    stack = {start};
    label[start] = start;
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      region.push_back(at);
      const int x = at % width, y = at / width;
      const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& n : neighbours) {
        int nx = n[0];
        const int ny = n[1];
        if (ny < 0 || ny >= height) continue;
        if (wrap) nx = ((nx % width) + width) % width;
        else if (nx < 0 || nx >= width) continue;
        const int next = ny * width + nx;
        if (mask[next] && label[next] < 0) {
          // Labelled when pushed, not when popped, so a cell enters the stack only once and
          // region.size() is a true cell count.
          label[next] = start;
          stack.push_back(next);
        }
      }
    }
    if (static_cast<int>(region.size()) < minimum)
      for (int at : region) out[at] = 0;
  }
  return out;
}

gs::RGB8Image panoramaThumbnail(const gs::RGB8Image& picture, double coverage) {
  gs::RGB8Image thumbnail;
  thumbnail.width = kW;
  thumbnail.height = kH;
  thumbnail.pixels.assign(kW * kH * 3, 0);
  // The picture fills only the covered top part, and the rows below stay black: a coverage of 0.8
  // gives 204 of 256 rows. The clamp keeps at least one row.
  const int rows = std::clamp(static_cast<int>(std::min(coverage, 1.0) * kH), 1, kH);
  const gs::RGB8Image top = gs::resizeImage(picture, kW, rows);
  std::copy(top.pixels.begin(), top.pixels.end(), thumbnail.pixels.begin());
  return thumbnail;
}

std::optional<ScanMaskGrid> scannerMask(const std::vector<gs::RGB8Image>& thumbnails) {
  if (thumbnails.size() < 6) return std::nullopt;
  const std::size_t m = thumbnails.size() - 1;
  // Index of the difference that decides a cell. Six thumbnails give m = 5 and k = 2, so at least
  // 3 of the 5 consecutive pairs must differ by less than 6 levels per channel on average. A few
  // changes, such as someone walking past, therefore do not hide a still cell.
  const std::size_t k = static_cast<std::size_t>(0.6 * static_cast<double>(m - 1));
  ScanMaskGrid still(kW * kH, 0);
  bool any = false;
  std::vector<float> differences(m);
  for (int cell = 0; cell < kW * kH; ++cell) {
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint8_t* a = thumbnails[i].pixels.data() + 3 * cell;
      const std::uint8_t* b = thumbnails[i + 1].pixels.data() + 3 * cell;
      differences[i] = (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2])) / 3.0f;
    }
    // Only the k-th smallest value is needed, so a partial ordering is enough. It shuffles
    // differences, which is refilled for the next cell.
    std::nth_element(differences.begin(), differences.begin() + static_cast<std::ptrdiff_t>(k), differences.end());
    if (differences[k] < 6.0f) {
      still[cell] = 1;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return dilateGrid(still, kW, kH, 2, true);
}

ScanMaskGrid combineScanMasks(const std::optional<ScanMaskGrid>& scanner, const std::vector<std::int32_t>& operatorCounts,
                              int panoramas, double smallestCoverage) {
  // A cell counts as operator when seen in a tenth of the panoramas, rounded up, and in at least
  // 2: 45 panoramas need 5, while 10 need 2.
  const int threshold = std::max(2, static_cast<int>(std::ceil(0.1 * panoramas)));
  ScanMaskGrid seen(kW * kH, 0);
  for (int cell = 0; cell < kW * kH && cell < static_cast<int>(operatorCounts.size()); ++cell)
    seen[cell] = operatorCounts[cell] >= threshold;
  ScanMaskGrid combined = dilateGrid(seen, kW, kH, 3, true);
  if (scanner)
    for (int cell = 0; cell < kW * kH; ++cell) combined[cell] |= (*scanner)[cell];
  // Small regions are judged on the union, so a fragment touching a larger part survives. The
  // bottom rows are filled afterwards, so this filter cannot remove them.
  combined = filterGridRegions(combined, kW, kH, 40, true);
  // A smallest coverage of 0.8 masks rows 204 to 255; full coverage gives 256 and masks none.
  const int from = static_cast<int>(std::floor(smallestCoverage * kH));
  for (int y = std::max(from, 0); y < kH; ++y) std::fill_n(combined.begin() + y * kW, kW, 1);
  return combined;
}

void projectMaskOntoPanorama(const std::vector<std::uint8_t>& mask, int size, const depth::Mat3& m, double fov,
                             ScanMaskGrid& personGrid) {
  // resize zeroes only newly added cells, so marks from earlier calls on the same grid are kept
  // and several views can add to it.
  personGrid.resize(static_cast<std::size_t>(kW) * kH, 0);
  for (int row = 0; row < size; row += 2) {
    for (int column = 0; column < size; column += 2) {
      if (!mask[static_cast<std::size_t>(row) * size + column]) continue;
      const depth::D2 at = equirectPixel(m, size, fov, column + 0.5, row + 0.5, kW, kH);
      // The clamps keep a position on the far edge of the panorama inside the grid.
      const int x = std::clamp(static_cast<int>(at.x), 0, kW - 1);
      const int y = std::clamp(static_cast<int>(at.y), 0, kH - 1);
      personGrid[static_cast<std::size_t>(y) * kW + x] = 1;
    }
  }
}

void writeScanViewMasks(const ScanMaskGrid& combined, const std::vector<PanoramaViewEntry>& views,
                        const std::string& masksFolder, int size, double fov, const ProgressCallback& progress,
                        const CancelCheck& cancelled) {
  // An empty grid adds nothing, so masks already on disk are left as they are.
  if (std::none_of(combined.begin(), combined.end(), [](std::uint8_t v) { return v != 0; })) return;
  gs::RGB8Image picture;
  picture.width = kW;
  picture.height = kH;
  picture.pixels.assign(kW * kH * 3, 0);
  for (int cell = 0; cell < kW * kH; ++cell)
    if (combined[cell]) std::fill_n(picture.pixels.begin() + 3 * cell, 3, 255);
  for (std::size_t j = 0; j < views.size(); ++j) {
    // Checked before each view; masks written before a cancellation stay on disk.
    if (cancelled && cancelled()) throw IngestError("Cancelled");
    if (progress)
      progress("Masking the scanner and its operator " + std::to_string(j + 1) + "/" + std::to_string(views.size()),
               static_cast<double>(j) / static_cast<double>(views.size()));
    const gs::RGB8Image view = reprojectEquirect(picture, views[j].m, size, fov);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(size) * size, 0);
    // One channel is enough because the picture is black and white. The cut at 64 rather than
    // mid-grey leans in-between values towards masked.
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = view.pixels[3 * i + 1] > 64;
    const std::string path = masksFolder + "/" + views[j].key + ".png";
    // An existing mask is merged rather than replaced, so its set pixels are kept.
    if (const auto existing = readMask(path, size, size))
      for (std::size_t i = 0; i < mask.size(); ++i) mask[i] |= (*existing)[i] != 0;
    if (std::any_of(mask.begin(), mask.end(), [](std::uint8_t v) { return v != 0; })) writeMask(mask, size, size, path);
  }
}

}  // namespace vesk
