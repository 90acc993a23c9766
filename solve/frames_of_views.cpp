/*
 * Works out from image names which views belong to the same frame, and counts frames and images on
 * that basis.
 */
#include "solve/frames_of_views.h"

#include "core/text.h"

#include <algorithm>
#include <set>

namespace vesk {

namespace {

// False when nothing follows position from, so "lens" or "f" without a number does not pass.
bool allDigits(const std::string& text, std::size_t from) {
  return text.size() > from &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> frameOfView(const std::string& name) {
  const std::string stem = stripExtension(name);
  if (stem.empty()) return std::nullopt;
  const std::size_t cut = stem.rfind('_');
  if (cut == std::string::npos) return std::nullopt;
  const std::string tag = stem.substr(cut + 1);
  if (tag.size() != 1 || std::string("clrud").find(tag[0]) == std::string::npos) {
    return std::nullopt;
  }
  std::string head = stem.substr(0, cut);
  // Only the last part before the tag is tested. "f00001_lens0_u" gives "lens0" and passes,
  // "photo_l" gives "photo" and does not.
  const std::size_t separator = head.find_last_of("/_");
  const std::string token = separator == std::string::npos ? head : head.substr(separator + 1);
  const bool lens = token.rfind("lens", 0) == 0 && allDigits(token, 4);
  const bool frame = token.rfind("f", 0) == 0 && allDigits(token, 1);
  if (!lens && !frame) return std::nullopt;
  return head;
}

std::pair<std::int32_t, std::int32_t> countFramesAndViews(const std::vector<std::string>& names) {
  std::set<std::string> frames;
  for (const std::string& name : names) {
    std::optional<std::string> key = frameOfView(name);
    // Other images count under their own stem: f00001_l.jpg, f00001_r.jpg and IMG_1.jpg give {2,
    // 3}.
    frames.insert(key ? std::move(*key) : stripExtension(name));
  }
  return {static_cast<std::int32_t>(frames.size()), static_cast<std::int32_t>(names.size())};
}

}  // namespace vesk
