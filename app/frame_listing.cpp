/*
 * Finds the picture files under a folder, decides which are ready to show, and turns one of them
 * into tinted RGBA pixels at a wanted size; small helpers do the grid and index arithmetic. A
 * listing goes through listFrameFiles and then steadyFrameNames, with the caller keeping the
 * previous scan's map and passing it back. Decoding runs in the order read, shrink, tint. The
 * functions share no changing state.
 */
#include "app/frame_listing.h"

#include "core/text.h"
#include "files/image_io.h"
#include "files/image_resize.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>

namespace vesk {
namespace fs = std::filesystem;

bool isFrameFile(const std::string& fileName) {
  // Only the last extension counts: "a.png.tmp" gives ".tmp" and is refused.
  const fs::path ext = fs::path(fileName).extension();
  std::string text = ext.string();
  // tolower is undefined for negative values, which bytes of non-ASCII names can be where char is
  // signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> kinds{".jpg", ".jpeg", ".png", ".bmp",
                                           ".tga", ".tif",  ".tiff", ".webp"};
  return kinds.count(text) > 0;
}

bool isSafeFrameName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive
  if (name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Whole pieces are compared, so "a/.." is refused but "a..b.png" passes. A trailing separator
  // leaves start equal to the size, which substr still accepts.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::map<std::string, std::uint64_t> listFrameFiles(const std::string& folder) {
  std::map<std::string, std::uint64_t> found;
  if (folder.empty()) return found;
  std::error_code error;
  const fs::path root = pathFromUtf8(folder);
  fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    const std::string name = utf8FromPath(entry.path().filename());
    if (!name.empty() && name.front() == '.') {
      // A separate error code, so one entry that cannot be queried does not end the walk, whose
      // loop tests the outer one.
      std::error_code e;
      if (entry.is_directory(e)) walk.disable_recursion_pending();
      continue;
    }
    std::error_code e;
    if (!entry.is_regular_file(e) || !isFrameFile(name)) continue;
    const std::uint64_t size = entry.file_size(e);
    // A failed file_size returns the largest value, not 0, so the error has to be tested too.
    if (e || size == 0) continue;
    std::string key = utf8FromPath(entry.path().lexically_relative(root));
    std::replace(key.begin(), key.end(), '\\', '/');
    if (isSafeFrameName(key)) found[key] = size;
  }
  return found;
}

bool folderHasEntries(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  const fs::path path = pathFromUtf8(folder);
  const fs::file_status status = fs::status(path, error);
  if (error) return error != std::errc::no_such_file_or_directory;
  if (!fs::is_directory(status)) return false;
  fs::directory_iterator it(path, error);
  if (error) return true;
  return it != fs::directory_iterator();
}

std::vector<std::string> steadyFrameNames(const std::map<std::string, std::uint64_t>& found,
                                          const std::map<std::string, std::uint64_t>& previous,
                                          bool full) {
  std::vector<std::string> list;
  for (const auto& [name, size] : found) {
    const auto before = previous.find(name);
    // A new file waits for a second scan: seen at 300 bytes, then 500, then 500 again, it is
    // listed on the third. Deleted files drop out at once, since only found is walked.
    if (full || (before != previous.end() && before->second == size)) list.push_back(name);
  }
  std::sort(list.begin(), list.end(),
            [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  return list;
}

std::vector<std::uint8_t> tintMasked(const gs::RGB8Image& image, const gs::Gray8Image* mask) {
  const int w = image.width, h = image.height;
  bool use = false;
  if (mask && mask->width > 0 && mask->height > 0 && w > 0 && h > 0 &&
      mask->pixels.size() >= std::size_t(mask->width) * mask->height) {
    const double aspect = double(w) / h;
    // A 1600 × 900 picture (1.78) takes an 800 × 450 mask; a 4:3 mask (1.33) is ignored and the
    // picture stays untinted.
    use = std::abs(double(mask->width) / mask->height - aspect) <= 0.02 * aspect;
  }
  std::vector<std::uint8_t> out(std::size_t(std::max(w, 0)) * std::max(h, 0) * 4);
  // Already weighted by 0.6, so it is added unscaled: white becomes 102 + 153 = 255, 126, 168, and
  // no channel can overflow.
  static const double kPink[3] = {153, 24, 66};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = std::size_t(y) * w + x;
      bool left = false;
      if (use) {
        // Nearest mask pixel, multiplied in 64 bits: x = 799 of 800 reads column 1598 of a
        // 1600-wide mask.
        const int mx = std::min(int(std::int64_t(x) * mask->width / w), mask->width - 1);
        const int my = std::min(int(std::int64_t(y) * mask->height / h), mask->height - 1);
        left = mask->pixels[std::size_t(my) * mask->width + mx] < 128;
      }
      for (int c = 0; c < 3; ++c) {
        double v = image.pixels[i * 3 + c];
        if (left) v = 0.4 * v + kPink[c];
        out[i * 4 + c] = static_cast<std::uint8_t>(v + 0.5);
      }
      out[i * 4 + 3] = 255;
    }
  }
  return out;
}

std::optional<DecodedPicture> decodePicture(const std::string& path, const std::string& maskPath,
                                            int maxSide) {
  std::optional<gs::RGB8Image> image = gs::readImage(path, true);
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  // Shrinking comes before tinting, so fewer pixels are blended and the mask is sampled at its own
  // size.
  const PictureSize size = fittedSize(image->width, image->height, maxSide);
  if (size.width != image->width || size.height != image->height)
    image = gs::resizeImage(*image, size.width, size.height);
  std::optional<gs::Gray8Image> mask;
  if (!maskPath.empty()) mask = gs::readGray8(maskPath);
  return DecodedPicture{image->width, image->height, tintMasked(*image, mask ? &*mask : nullptr)};
}

PictureSize fittedSize(int width, int height, int maxSide) {
  const double s = std::min(1.0, double(maxSide) / std::max(width, height));
  if (s >= 1) return {width, height};
  // 4000 × 3000 at maxSide 256 gives 256 × 192; a very thin picture keeps at least one pixel.
  return {std::max(1, int(std::lround(width * s))), std::max(1, int(std::lround(height * s)))};
}

GridLayout frameGridLayout(float width, float scale) {
  const float gap = 6 * scale, least = 120 * scale;
  width = std::max(least, width);
  // Width 1000 at scale 1 gives 7 columns of about 137.7. Width 240 gives one of 240, over the 200
  // limit, so a second is added and cells shrink to 117, below the usual 120.
  int columns = std::max(1, int((width + gap) / (least + gap)));
  while ((width - (columns - 1) * gap) / columns > 200 * scale) ++columns;
  const float cell = (width - (columns - 1) * gap) / columns;
  return {columns, cell, cell / 1.5f};
}

std::size_t wrappedIndex(long long index, std::size_t count) {
  const long long n = static_cast<long long>(count);
  // The remainder keeps the sign of index, hence the added n: -1 of 5 gives 5 - 1 = 4.
  return static_cast<std::size_t>((n + index % n) % n);
}

std::string previewCounter(std::size_t index, std::size_t count) {
  return std::to_string(index + 1) + " of " + std::to_string(count);
}

std::string thumbnailKey(const std::string& name, bool withMask) {
  return withMask ? name + "\n#mask" : name;
}

}  // namespace vesk
