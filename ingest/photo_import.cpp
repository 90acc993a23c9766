/*
 * Imports a folder of photos as JPEG frames and works out which of them can share a camera. Sizes
 * are read first and grouped, each group of known size gives its members one target size, and a
 * small pool of threads then decodes, turns, resizes and writes the photos to fit. The threads
 * share atomic counters and a mutex for reporting, and each photo has its own slot for the path of
 * its frame. An empty slot means no frame, and the slots are gathered in input order once the pool
 * has joined.
 */
#include "ingest/photo_import.h"

#include "core/log_store.h"
#include "core/text.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "ingest/frame_extractor.h"
#include "ingest/frame_naming.h"
#include "core/ingest_error.h"
#include "ingest/input_classification.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vesk {

namespace {

constexpr double kSizeTolerance = 0.005;  // 4000 × 2992 still shares a 4000 × 3000 camera
constexpr double kAspectTolerance = 0.01;
constexpr unsigned kMostThreads = 8;

bool isLandscape(int width, int height) { return width >= height; }

// The photo's path relative to the folder, both canonical as far as they exist; its file name
// when that cannot be worked out.
std::string originalName(const std::string& photo, const std::string& folder) {
  try {
    std::error_code error;
    const std::filesystem::path photoPath =
        std::filesystem::weakly_canonical(pathFromUtf8(photo), error);
    if (error) return fileNameOf(photo);
    const std::filesystem::path folderPath =
        std::filesystem::weakly_canonical(pathFromUtf8(folder), error);
    if (error) return fileNameOf(photo);
    const std::filesystem::path relative = photoPath.lexically_relative(folderPath);
    // The relative path is empty when the two have no common root, such as different drives on
    // Windows. Otherwise /a/b/c/x.jpg under /a/b gives c/x.jpg, which keeps photos of the same
    // name in different subfolders apart.
    if (relative.empty()) return fileNameOf(photo);
    return utf8FromPath(relative);
  } catch (const std::system_error&) {
    return fileNameOf(photo);
  }
}

}  // namespace

namespace gs {

RGB8Image rotateClockwise(const RGB8Image& image) {
  RGB8Image out;
  out.width = image.height;
  out.height = image.width;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* from = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
      // The source column becomes the row, and the source row becomes the column counted from the
      // right. In an image 3 wide and 2 high, pixel (2, 0) lands at (1, 2), index 2 × 2 + 1 = 5,
      // the last one.
      std::uint8_t* to =
          &out.pixels[(static_cast<std::size_t>(x) * out.width + (image.height - 1 - y)) * 3];
      std::copy(from, from + 3, to);
    }
  }
  return out;
}

}  // namespace gs

// Works in two passes: the distinct sizes are reduced to representatives, then each photo goes to
// the first representative it matches. With a tolerance of 0.005, five photos of 4000 × 3000, two
// of 3000 × 4000 and one of 4000 × 2992 make one group: the turned ones share the key, and 8 px is
// within 3000 × 0.005 = 15.
std::vector<PhotoSizeGroup> groupBySize(const std::vector<PhotoSize>& sizes, double tolerance) {
  using Key = std::pair<std::int32_t, std::int32_t>;  // long side, short side
  const auto keyOf = [](const PhotoSize& size) {
    return Key{std::max(size.width, size.height), std::min(size.width, size.height)};
  };
  std::map<Key, std::size_t> counts;
  for (const PhotoSize& size : sizes)
    if (size.known) ++counts[keyOf(size)];

  std::vector<std::pair<Key, std::size_t>> keys(counts.begin(), counts.end());
  // The commonest size comes first and so becomes the representative the rarer ones are measured
  // against. Ties go to the smaller size, which keeps the outcome independent of the order of the
  // photos.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  const auto matches = [tolerance](const Key& key, const Key& representative) {
    return std::abs(static_cast<double>(key.first) - representative.first) <=
               representative.first * tolerance &&
           std::abs(static_cast<double>(key.second) - representative.second) <=
               representative.second * tolerance;
  };
  std::vector<Key> representatives;
  for (const auto& entry : keys) {
    const Key& key = entry.first;  // a plain reference: clang 14 cannot capture a binding
    // Compared with representatives only, not with sizes that have joined one, so groups cannot
    // grow by chaining. With long sides of 4000, 4018 and 4036 in that order and a tolerance of
    // 0.005, the second joins the first, but the third is 36 px away and starts its own.
    const bool joins = std::any_of(representatives.begin(), representatives.end(),
                                   [&](const Key& r) { return matches(key, r); });
    if (!joins) representatives.push_back(key);
  }

  std::vector<std::vector<std::size_t>> members(representatives.size());
  std::vector<std::size_t> portraits(representatives.size(), 0);
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (!sizes[i].known) {
      unknown.push_back(i);
      continue;
    }
    const Key key = keyOf(sizes[i]);
    for (std::size_t r = 0; r < representatives.size(); ++r) {
      // A size may lie within reach of two representatives; stopping at the first gives it to the
      // commoner one and keeps each photo in a single group.
      if (matches(key, representatives[r])) {
        members[r].push_back(i);
        if (sizes[i].width < sizes[i].height) ++portraits[r];
        break;
      }
    }
  }

  std::vector<PhotoSizeGroup> groups;
  for (std::size_t r = 0; r < representatives.size(); ++r) {
    PhotoSizeGroup group;
    // Needs a strict majority, so a group with two portraits among four photos is held as
    // landscape. Following the majority keeps the number of photos to be turned low.
    const bool portrait = 2 * portraits[r] > members[r].size();
    group.width = portrait ? representatives[r].second : representatives[r].first;
    group.height = portrait ? representatives[r].first : representatives[r].second;
    group.members = std::move(members[r]);
    groups.push_back(std::move(group));
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const PhotoSizeGroup& a, const PhotoSizeGroup& b) {
                     if (a.members.size() != b.members.size())
                       return a.members.size() > b.members.size();
                     if (a.width != b.width) return a.width < b.width;
                     return a.height < b.height;
                   });
  // Done after the sort so that these photos cannot affect which group is largest. When no size is
  // known at all, a single 0 × 0 group holds everything. The indices are sorted again to keep them
  // ascending.
  if (!unknown.empty()) {
    if (groups.empty()) groups.emplace_back();
    std::vector<std::size_t>& first = groups.front().members;
    first.insert(first.end(), unknown.begin(), unknown.end());
    std::sort(first.begin(), first.end());
  }
  return groups;
}

ExtractionResult FrameExtractor::importPhotos(const std::string& input, const std::string& outDir,
                                              const IngestSettings& settings,
                                              const ExtractionProgress& progress) {
  const std::vector<std::string> photos = listMediaFiles(input, false);
  if (photos.empty()) {
    throw IngestError("No images found in " + input +
                      ". Supported: jpg, jpeg, png, bmp, tga, tif, webp, heic.");
  }
  const std::size_t n = photos.size();

  std::vector<PhotoSize> sizes(n);
  for (std::size_t i = 0; i < n; ++i) {
    PhotoSize& size = sizes[i];
    size.known = gs::imageSize(photos[i], size.width, size.height) && size.width > 0 &&
                 size.height > 0;
  }
  const std::vector<PhotoSizeGroup> groups = groupBySize(sizes, kSizeTolerance);

  struct Target {
    int width = 0;  // 0 × 0: the photo decides
    int height = 0;
  };
  std::vector<Target> targets(n);
  for (const PhotoSizeGroup& group : groups) {
    // A 0 × 0 group leaves its members' targets at zero, and the worker then fits each photo by
    // its own decoded size.
    if (group.width <= 0 || group.height <= 0) continue;
    Target target;
    fitSize(group.width, group.height, settings.maxDimension, target.width, target.height);
    for (std::size_t member : group.members) targets[member] = target;
  }
  const int quality = jpegQualityFromQscale(settings.jpegQuality);
  const std::filesystem::path outPath = pathFromUtf8(outDir);

  std::vector<std::string> framePaths(n);
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::int32_t> handled{0};
  std::atomic<std::int32_t> turned{0};
  std::mutex reportMutex;

  // Each thread draws the next index from the shared counter, so no two handle the same photo and
  // their writes to framePaths never meet. Cancelling takes effect between photos.
  const auto worker = [&] {
    for (;;) {
      if (cancelled()) return;
      const std::uint64_t i = next.fetch_add(1);
      if (i >= n) return;
      const std::string frame = utf8FromPath(outPath / frameFileName(static_cast<int>(i + 1), ""));
      if (std::optional<gs::RGB8Image> photo = gs::readImage(photos[i], true)) {
        int tw = targets[i].width;
        int th = targets[i].height;
        // A square target has no orientation to match, and isLandscape would count it as
        // landscape, so it is left out of the test.
        if (tw > 0 && th > 0 && tw != th &&
            isLandscape(photo->width, photo->height) != isLandscape(tw, th)) {
          // Stored the other way up from the rest of its camera: prefer the pixels as stored
          // over an EXIF turn, else turn it ourselves.
          std::optional<gs::RGB8Image> raw = gs::readImage(photos[i], false);
          // Differing widths show that the EXIF turn swapped the sides. A photo stored as 4000 ×
          // 3000 but displayed as 3000 × 4000 is used as stored in a landscape group; one really
          // stored as 3000 × 4000 reads the same both times and is rotated.
          if (raw && raw->width != photo->width &&
              isLandscape(raw->width, raw->height) == isLandscape(tw, th)) {
            photo = std::move(raw);
          } else {
            photo = gs::rotateClockwise(*photo);
          }
          turned.fetch_add(1);
        }
        const double aspect = static_cast<double>(photo->width) / photo->height;
        // A small difference in shape is stretched away: 4000 × 2992 is about 0.3% off 4000 × 3000
        // and takes the group's size. A photo whose size was unknown at grouping may be far off,
        // and is fitted by its own shape instead of being distorted.
        if (tw < 1 || th < 1 ||
            std::abs(aspect / (static_cast<double>(tw) / th) - 1.0) > kAspectTolerance) {
          fitSize(photo->width, photo->height, settings.maxDimension, tw, th);
        }
        if (tw != photo->width || th != photo->height) photo = gs::resizeImage(*photo, tw, th);
        if (gs::writeJpeg(frame, *photo, quality)) framePaths[i] = frame;
      }
      const std::int32_t done = handled.fetch_add(1) + 1;
      // Keeps warnings and progress calls from overlapping. The count is taken before the lock, so
      // the numbers may be reported slightly out of order.
      std::lock_guard lock(reportMutex);
      if (framePaths[i].empty()) warn("Skipped unreadable image: " + fileNameOf(photos[i]));
      if (progress) {
        progress("Importing images " + std::to_string(done) + "/" + std::to_string(n),
                 static_cast<double>(done) / static_cast<double>(n));
      }
    }
  };
  // hardware_concurrency may return 0 when the number is not known; the lower bound still gives
  // one thread.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  {
    // The jthreads join when this block ends, so every slot and counter is final before the code
    // below reads it.
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  }

  ExtractionResult result;
  for (std::size_t i = 0; i < n; ++i) {
    if (framePaths[i].empty()) continue;
    result.frames.push_back(framePaths[i]);
    result.originals[framePaths[i]] = originalName(photos[i], input);
  }

  if (groups.size() >= 2) {
    std::string list;
    std::size_t single = 0;
    for (const PhotoSizeGroup& group : groups) {
      std::vector<std::string> frames;
      for (std::size_t member : group.members)
        if (!framePaths[member].empty()) frames.push_back(framePaths[member]);
      std::sort(frames.begin(), frames.end());
      if (!frames.empty()) {
        // Any member would do, since a group's members share one target. With two or more groups
        // none is 0 × 0, so the target is set.
        const Target& target = targets[group.members.front()];
        result.sizeGroups.push_back({target.width, target.height, std::move(frames)});
      }
      if (!list.empty()) list += ", ";
      list += std::to_string(group.members.size()) + " at " + std::to_string(group.width) +
              "\xC3\x97" + std::to_string(group.height);
      if (group.members.size() == 1) ++single;
    }
    info("The photos come from " + std::to_string(groups.size()) +
         " cameras, by their sizes: " + list + ". Each is solved with a lens of its own");
    if (single > 0) {
      info((single == 1 ? std::string("One photo is") : std::to_string(single) + " photos are") +
           " in a size no other photo shares \xE2\x80\x94 a crop or an edited copy, likely "
           "\xE2\x80\x94 and each is solved with a lens of its own");
    }
    // Groups whose photos were all skipped were not added, so fewer than two may remain, and then
    // there is no split to pass on.
    if (result.sizeGroups.size() < 2) result.sizeGroups.clear();
  }

  const std::int32_t turnedCount = turned.load();
  if (turnedCount > 0) {
    info("Turned " + std::to_string(turnedCount) + (turnedCount == 1 ? " photo" : " photos") +
         " taken the other way up to match the rest of their camera's, so they share its lens");
  }
  info("Imported " + std::to_string(result.frames.size()) + " images");
  result.summary = std::to_string(result.frames.size()) + " images";
  return result;
}

}  // namespace vesk
