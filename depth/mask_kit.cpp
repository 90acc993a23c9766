/*
 * Builds masks that hide people, the carried rig and its operator from a set of frames. In memory
 * a nonzero byte means masked; on disk the sense is reversed, black for masked, and readMask and
 * writeMask do the conversion. maskOperator takes each group of frames in two passes: the first
 * finds people and counts where they appear, the second merges those findings with the still
 * region and any mask already on disk. stillRegionMask supplies the still region, using
 * filterMaskRegions and dilateMask to tidy it.
 */
#include "depth/mask_kit.h"

#include "core/text.h"
#include "depth/auto_masker.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "platform/error.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <system_error>

namespace vesk {

namespace {

// The error_code overload makes an unreadable path count as no file instead of throwing.
bool isRegularFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(path), ignored);
}

std::string joined(const std::string& folder, const std::string& name) {
  return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(name));
}

// The picture with its longer side at most `longest`; pictures that fit stay as they are.
gs::RGB8Image fitWithin(const gs::RGB8Image& picture, int longest) {
  const int longer = std::max(picture.width, picture.height);
  if (longer <= longest) return picture;
  const double s = static_cast<double>(longest) / longer;
  // The floor of 1 matters for very thin pictures: 4000 x 1 fitted to 256 would otherwise round to
  // height 0.
  return gs::resizeImage(picture, std::max(1, static_cast<int>(std::lround(picture.width * s))),
                         std::max(1, static_cast<int>(std::lround(picture.height * s))));
}

constexpr int kOperatorColumns = 128;

// What the second pass needs from a frame, so the picture itself can be released. person stays
// empty when there is no model or it returned no mask.
struct FrameRecord {
  std::string name;
  int width = 0;
  int height = 0;
  std::optional<std::vector<std::uint8_t>> person;
};

// Scales a pixel coordinate to a cell, rounding down: x = 1023 of 1024 in 128 columns gives cell
// 127. The product is widened to long long so that it cannot overflow an int.
int gridCell(int coordinate, int cells, int size) {
  return std::min(cells - 1, static_cast<int>(static_cast<long long>(coordinate) * cells / size));
}

}  // namespace

// Grows the mask by a square of side 2 * radius + 1, first along rows and then along columns,
// which costs far less than visiting the whole square per pixel. Each pass reads one buffer and
// writes another, or freshly set pixels would spread further. wrap joins the left and right edges
// only: at width 10, column -2 becomes 8.
std::vector<std::uint8_t> dilateMask(const std::vector<std::uint8_t>& mask, int width, int height,
                                     int radius, bool wrap) {
  if (radius < 0 || width <= 0 || height <= 0) return mask;
  std::vector<std::uint8_t> across = mask;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!mask[static_cast<std::size_t>(y) * width + x]) continue;
      for (int k = -radius; k <= radius; ++k) {
        int column = x + k;
        if (wrap) {
          column = ((column % width) + width) % width;
        } else if (column < 0 || column >= width) {
          continue;
        }
        across[static_cast<std::size_t>(y) * width + column] = 1;
      }
    }
  }
  std::vector<std::uint8_t> result = across;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!across[static_cast<std::size_t>(y) * width + x]) continue;
      for (int k = std::max(-radius, -y); k <= radius && y + k < height; ++k)
        result[static_cast<std::size_t>(y + k) * width + x] = 1;
    }
  }
  return result;
}

// Clears connected regions with fewer than minimum pixels; one of exactly minimum stays. Pixels
// connect through their four sides, not diagonally, and with wrap also across the left and right
// edges. mask must hold width * height bytes.
std::vector<std::uint8_t> filterMaskRegions(const std::vector<std::uint8_t>& mask, int width,
                                            int height, int minimum, bool wrap) {
  std::vector<std::uint8_t> result = mask;
  if (width <= 0 || height <= 0) return result;
  std::vector<std::uint8_t> visited(mask.size(), 0);
  std::vector<std::size_t> region;
  std::deque<std::size_t> queue;
  for (std::size_t start = 0; start < mask.size(); ++start) {
    if (!mask[start] || visited[start]) continue;
    region.clear();
    visited[start] = 1;
    queue.push_back(start);
    while (!queue.empty()) {
      const std::size_t at = queue.front();
      queue.pop_front();
      region.push_back(at);
      const int x = static_cast<int>(at % width);
      const int y = static_cast<int>(at / width);
      const auto visit = [&](int nx, int ny) {
        if (ny < 0 || ny >= height) return;
        if (nx < 0 || nx >= width) {
          if (!wrap) return;
          nx = (nx + width) % width;
        }
        const std::size_t next = static_cast<std::size_t>(ny) * width + nx;
        // Marking a pixel when it is queued, not when it is taken out, keeps it from entering the
        // queue twice and inflating the region's size.
        if (mask[next] && !visited[next]) {
          visited[next] = 1;
          queue.push_back(next);
        }
      };
      visit(x - 1, y);
      visit(x + 1, y);
      visit(x, y + 1);
      visit(x, y - 1);
    }
    if (static_cast<int>(region.size()) < minimum) {
      for (std::size_t at : region) result[at] = 0;
    }
  }
  return result;
}

std::optional<std::vector<std::uint8_t>> readMask(const std::string& path, int width, int height) {
  if (width <= 0 || height <= 0 || !isRegularFile(path)) return std::nullopt;
  const std::optional<gs::Gray8Image> image = gs::readGray8(path);
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height);
  // Nearest sample: a mask stays two-valued at any size.
  for (int y = 0; y < height; ++y) {
    const int sy = std::min(image->height - 1,
                            static_cast<int>((y + 0.5) * image->height / height));
    for (int x = 0; x < width; ++x) {
      // Samples at pixel centres: going from 4 columns to 8, x = 5 gives 5.5 * 4 / 8 = 2.75, so
      // column 2.
      const int sx = std::min(image->width - 1, static_cast<int>((x + 0.5) * image->width / width));
      const std::uint8_t value = image->pixels[static_cast<std::size_t>(sy) * image->width + sx];
      mask[static_cast<std::size_t>(y) * width + x] = value < 128 ? 1 : 0;
    }
  }
  return mask;
}

// Creates the parent folder when needed. A failure there is ignored because the write then fails
// too, and file-system exceptions are caught, so the caller gets one Error naming the path.
void writeMask(const std::vector<std::uint8_t>& mask, int width, int height,
               const std::string& path) {
  gs::Gray8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(mask.size());
  std::transform(mask.begin(), mask.end(), image.pixels.begin(),
                 [](std::uint8_t byte) -> std::uint8_t { return byte == 0 ? 255 : 0; });
  bool written = false;
  try {
    std::error_code ignored;
    std::filesystem::create_directories(pathFromUtf8(path).parent_path(), ignored);
    written = gs::writePngGray8(path, image);
  } catch (const std::system_error&) {
  }
  if (!written) throw Error("Could not write the mask " + path);
}

// Takes the part after the last underscore if it starts with "v" or "lens": "a/shot_012_v3.jpg"
// gives "v3", while "shot_012.jpg" gives an empty string.
std::string viewTagOf(const std::string& fileName) {
  std::string stem = stripExtension(fileName);
  if (const std::size_t slash = stem.rfind('/'); slash != std::string::npos)
    stem = stem.substr(slash + 1);
  const std::size_t underscore = stem.rfind('_');
  if (underscore == std::string::npos) return {};
  const std::string tag = stem.substr(underscore + 1);
  if (tag.rfind("v", 0) == 0 || (tag.size() > 3 && tag.rfind("lens", 0) == 0)) return tag;
  return {};
}

// Finds the pixels that hardly change from frame to frame, as parts of the rig do while the scene
// moves past. The result has the size of the shrunken first readable picture, so callers must
// scale coordinates into it. Cancelling returns nothing rather than throwing, just like too few
// readable frames.
std::optional<StillRegion> stillRegionMask(const std::vector<std::string>& paths,
                                           const CancelCheck& cancelled) {
  constexpr std::size_t kMinimumFrames = 6;
  if (paths.size() < kMinimumFrames) return std::nullopt;
  std::vector<gs::RGB8Image> pictures;
  for (const std::string& path : paths) {
    if (cancelled && cancelled()) return std::nullopt;
    std::optional<gs::RGB8Image> picture = gs::readImage(path, false);
    if (!picture || picture->width <= 0 || picture->height <= 0) continue;
    gs::RGB8Image small = fitWithin(*picture, 256);
    if (!pictures.empty() &&
        (small.width != pictures.front().width || small.height != pictures.front().height))
      small = gs::resizeImage(small, pictures.front().width, pictures.front().height);
    pictures.push_back(std::move(small));
  }
  if (pictures.size() < kMinimumFrames) return std::nullopt;

  const int w = pictures.front().width;
  const int h = pictures.front().height;
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  const std::size_t n = pictures.size() - 1;
  // With 11 pictures n is 10 and rank is 54 / 10 = 5, the sixth smallest change. A pixel therefore
  // counts as still when at least six of its ten changes are below 6 levels.
  const std::size_t rank = (n - 1) * 6 / 10;  // the 60th percentile of the frame-to-frame changes
  StillRegion region{w, h, std::vector<std::uint8_t>(pixels, 0)};
  std::vector<double> changes(n);
  for (std::size_t p = 0; p < pixels; ++p) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* a = &pictures[i].pixels[p * 3];
      const std::uint8_t* b = &pictures[i + 1].pixels[p * 3];
      changes[i] = (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2])) / 3.0;
    }
    std::nth_element(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(rank),
                     changes.end());
    region.mask[p] = changes[rank] < 6.0 ? 1 : 0;
  }
  // Specks must go before the mask is grown: growing by 2 turns a lone pixel into 25, which would
  // pass the minimum of 20.
  region.mask = filterMaskRegions(region.mask, w, h, 20, false);
  if (std::none_of(region.mask.begin(), region.mask.end(), [](std::uint8_t v) { return v != 0; }))
    return std::nullopt;
  region.mask = dilateMask(region.mask, w, h, 2, false);
  return region;
}

// Returns the number of masks written and throws Cancelled when stopped during a first pass. Masks
// are written at the size of the shrunken frame, at most 1024 on the longer side, not at the
// picture's own size. Unreadable frames are skipped and get no mask.
std::int32_t maskOperator(const std::vector<std::vector<std::string>>& groups,
                          const std::string& framesFolder, const std::string& masksFolder,
                          bool everyPerson, const AutoMasker* personModel,
                          const std::function<void(const std::string&, double)>& progress,
                          const CancelCheck& cancelled, bool rig, double operatorShare) {
  std::size_t total = 0;
  for (const std::vector<std::string>& group : groups) total += group.size();
  std::size_t count = 0;
  std::int32_t written = 0;

  for (const std::vector<std::string>& group : groups) {
    std::vector<std::string> paths;
    for (const std::string& name : group) paths.push_back(joined(framesFolder, name));
    const std::optional<StillRegion> still = rig ? stillRegionMask(paths, cancelled) : std::nullopt;

    std::vector<FrameRecord> records;
    int gridH = 0;
    std::vector<int> grid;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (cancelled && cancelled()) throw Cancelled();
      ++count;
      // Reported progress ends at 0.5: frame 50 of 200 gives 50 / 400 = 0.125.
      if (progress) {
        progress("Masking the scanner and its operator " + std::to_string(count) + "/" +
                     std::to_string(total),
                 static_cast<double>(count) / (2.0 * static_cast<double>(std::max<std::size_t>(total, 1))));
      }
      const std::optional<gs::RGB8Image> picture = gs::readImage(paths[i], false);
      if (!picture || picture->width <= 0 || picture->height <= 0) continue;
      const gs::RGB8Image frame = fitWithin(*picture, 1024);
      const int w = frame.width;
      const int h = frame.height;
      if (grid.empty()) {
        // The group's first readable frame sets the grid's shape, 96 rows for 1024 x 768, and
        // later frames are scaled into it so that their counts line up.
        gridH = std::max(1, kOperatorColumns * h / w);
        grid.assign(static_cast<std::size_t>(kOperatorColumns) * gridH, 0);
      }
      FrameRecord record{group[i], w, h, std::nullopt};
      if (personModel) {
        record.person = personModel->maskImage(frame);
        if (record.person) {
          // Cells are flagged per frame before counting, so a person covering many pixels of a
          // cell adds 1, not one per pixel. Every second pixel is enough, as a cell of a 1024-wide
          // frame spans 8.
          std::vector<std::uint8_t> touched(grid.size(), 0);
          for (int y = 0; y < h; y += 2) {
            for (int x = 0; x < w; x += 2) {
              if (!(*record.person)[static_cast<std::size_t>(y) * w + x]) continue;
              touched[static_cast<std::size_t>(gridCell(y, gridH, h)) * kOperatorColumns +
                      gridCell(x, kOperatorColumns, w)] = 1;
            }
          }
          for (std::size_t c = 0; c < grid.size(); ++c) grid[c] += touched[c];
        }
      }
      records.push_back(std::move(record));
    }

    // Where someone keeps appearing in one place of a fixed view: the person carrying it.
    std::vector<std::uint8_t> operatorCells;
    if (rig && !grid.empty()) {
      // For 40 frames and a share of 0.25 a cell needs 10 appearances. The minimum of 2 stops one
      // appearance in a small group from marking the operator.
      const int threshold = std::max(
          2, static_cast<int>(std::ceil(static_cast<double>(group.size()) * operatorShare)));
      std::vector<std::uint8_t> cells(grid.size(), 0);
      for (std::size_t c = 0; c < grid.size(); ++c) cells[c] = grid[c] >= threshold ? 1 : 0;
      cells = dilateMask(cells, kOperatorColumns, gridH, 2, false);
      const auto set = static_cast<std::size_t>(std::count(cells.begin(), cells.end(), 1));
      // An area above 15% of the grid, measured after growing, is too broad to be one person's
      // fixed place and is dropped. operatorCells then stays empty, which the pixel loop takes as
      // no operator.
      if (set > 0 && static_cast<double>(set) <= 0.15 * static_cast<double>(cells.size()))
        operatorCells = std::move(cells);
    }

    for (const FrameRecord& record : records) {
      const int w = record.width;
      const int h = record.height;
      std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h, 0);
      if (record.person) {
        const auto covered = static_cast<double>(
            std::count_if(record.person->begin(), record.person->end(),
                          [](std::uint8_t v) { return v != 0; }));
        // Without everyPerson, a person mask counts only when it covers over 8% of the frame, as
        // for someone close to the camera; at 1024 x 768 that is 62,915 pixels or more.
        if (everyPerson || covered > 0.08 * static_cast<double>(mask.size())) {
          for (std::size_t p = 0; p < mask.size(); ++p) mask[p] |= (*record.person)[p] ? 1 : 0;
        }
      }
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          std::uint8_t& pixel = mask[static_cast<std::size_t>(y) * w + x];
          if (still && still->mask[static_cast<std::size_t>(gridCell(y, still->height, h)) *
                                       still->width +
                                   gridCell(x, still->width, w)])
            pixel = 1;
          if (!operatorCells.empty() &&
              operatorCells[static_cast<std::size_t>(gridCell(y, gridH, h)) * kOperatorColumns +
                            gridCell(x, kOperatorColumns, w)])
            pixel = 1;
        }
      }
      // Subfolders in the frame name carry over, so "left/a.jpg" goes to "left/a.png" under
      // masksFolder, and writeMask creates the folder.
      const std::string path = joined(masksFolder, stripExtension(record.name) + ".png");
      // Masks add up on disk: another writer's mask (a fisheye circle, an earlier run) stays.
      if (const auto existing = readMask(path, w, h)) {
        for (std::size_t p = 0; p < mask.size(); ++p) mask[p] |= (*existing)[p];
      }
      // A frame with nothing to hide gets no file. The test follows the merge, so a mask already
      // on disk is rewritten and counted even when this run adds nothing to it.
      if (std::any_of(mask.begin(), mask.end(), [](std::uint8_t v) { return v != 0; })) {
        writeMask(mask, w, h, path);
        ++written;
      }
    }
  }
  return written;
}

}  // namespace vesk
