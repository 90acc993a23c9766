#pragma once

#include "core/progress.h"
#include "files/geometry_kit.h"
#include "files/image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the scanner's views must not train on: its own parts and blind spot (still between
// panoramas), the operator, and the rows below the panoramas, found on a 512 x 256 grid in the
// panorama's own frame and written as one mask per view.
namespace vesk {

constexpr int kScanMaskWidth = 512;
constexpr int kScanMaskHeight = 256;
using ScanMaskGrid = std::vector<std::uint8_t>;  // 512 x 256, 1 = not the scene

struct PanoramaViewEntry {
  std::string key;  // the frame's name with its folder prefix and without extension
  depth::Mat3 m;    // its re-projection matrix
};

gs::RGB8Image panoramaThumbnail(const gs::RGB8Image& picture, double coverage);
// None with fewer than 6 thumbnails or nothing still.
std::optional<ScanMaskGrid> scannerMask(const std::vector<gs::RGB8Image>& thumbnails);
ScanMaskGrid combineScanMasks(const std::optional<ScanMaskGrid>& scanner, const std::vector<std::int32_t>& operatorCounts,
                              int panoramas, double smallestCoverage);
// Sets the cells of the person grid that the view's set mask pixels see (every second row and
// column of the size x size mask).
void projectMaskOntoPanorama(const std::vector<std::uint8_t>& mask, int size, const depth::Mat3& m, double fov,
                             ScanMaskGrid& personGrid);
// Writes masks/<key>.png for every view that the combined grid (with any mask already there)
// masks; throws IngestError "Cancelled" when asked to stop.
void writeScanViewMasks(const ScanMaskGrid& combined, const std::vector<PanoramaViewEntry>& views,
                        const std::string& masksFolder, int size, double fov, const ProgressCallback& progress,
                        const CancelCheck& cancelled);

// The mask grown by a (2r + 1) square; with wrap, left and right edges meet.
ScanMaskGrid dilateGrid(const ScanMaskGrid& mask, int width, int height, int radius, bool wrap);
// Regions (4-connected; left and right meet with wrap) smaller than the minimum cleared.
ScanMaskGrid filterGridRegions(const ScanMaskGrid& mask, int width, int height, int minimum, bool wrap);

}  // namespace vesk
