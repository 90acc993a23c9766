/*
 * Lists the images of a folder and decides which of them share a camera in the solve. splitBySize
 * turns a group of mixed pixel sizes into one group per size; it sorts the sizes by how common
 * they are and looks for turned and stray ones by comparing with the first. strayPhotoWarning
 * applies a similar test across whole image-folder groups. thinForSpeedmap reduces the remaining
 * groups to every nth image for a quicker solve.
 */
#include "solve/solve_groups.h"

#include "core/text.h"
#include "files/image_io.h"
#include "core/input_kind.h"

#include <algorithm>
#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Spelled as UTF-8 bytes, so the text doesn't depend on the encoding the compiler assumes for the
// source.
const char* kTimes = "\xC3\x97";   // ×
const char* kMiddot = "\xC2\xB7";  // ·
const char* kDash = "\xE2\x80\x94";  // —

std::string label(int width, int height) {
  return std::to_string(width) + kTimes + std::to_string(height);
}

bool startsWithDot(const fs::path& path) {
  const std::string name = utf8FromPath(path.filename());
  return !name.empty() && name.front() == '.';
}

}  // namespace

std::vector<std::string> imagesUnder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // Resolved once, so that the entries and the root they are made relative to begin with the same
  // path.
  const fs::path root = fs::weakly_canonical(pathFromUtf8(folder), error);
  if (error) return names;
  // By default the iterator doesn't enter linked folders, while a link to a file passes
  // is_regular_file below, which follows it.
  fs::recursive_directory_iterator entries(root, error);
  if (error) return names;
  const fs::recursive_directory_iterator end;
  while (entries != end) {
    const fs::directory_entry& entry = *entries;
    if (startsWithDot(entry.path())) {
      // Skipping the entry alone would still visit what is inside it; this has to be set before
      // the increment.
      if (entry.is_directory(error)) entries.disable_recursion_pending();
    } else if (entry.is_regular_file(error) && isImageFile(utf8FromPath(entry.path()))) {
      // Relative to the resolved folder by the entry's own name: a linked frame keeps the
      // name COLMAP sees it under.
      std::string relative = utf8FromPath(entry.path().lexically_relative(root));
      // Forward slashes on every platform, so the names compare equal to the ones COLMAP uses.
      std::replace(relative.begin(), relative.end(), '\\', '/');
      names.push_back(relative);
    }
    entries.increment(error);
    if (error) break;
  }
  // Directory order is unspecified; sorting gives the same list each time.
  std::sort(names.begin(), names.end());
  return names;
}

std::int32_t countImagesUnder(const std::string& folder) {
  return static_cast<std::int32_t>(imagesUnder(folder).size());
}

std::map<std::pair<int, int>, std::vector<std::string>> imageSizes(
    const std::vector<std::string>& names, const std::string& folder) {
  std::vector<std::string> sorted = names;
  // Each size's list is filled in this order, so it comes out sorted by name.
  std::sort(sorted.begin(), sorted.end());
  std::map<std::pair<int, int>, std::vector<std::string>> sizes;
  for (const std::string& name : sorted) {
    int width = 0, height = 0;
    // An image whose size can't be read appears under no size at all; splitBySize has to put such
    // names back.
    if (gs::imageSize(folder + "/" + name, width, height)) sizes[{width, height}].push_back(name);
  }
  return sizes;
}

std::vector<SizeEntry> sizeGroupsByCount(
    const std::map<std::pair<int, int>, std::vector<std::string>>& sizes) {
  std::vector<SizeEntry> entries;
  for (const auto& [size, names] : sizes) entries.push_back({size.first, size.second, names});
  // The most common size comes first, and rotatedNames, strayNames and splitBySize all depend on
  // that. On equal counts the narrower goes first: with 40 images each, 1080×1920 comes before
  // 1920×1080.
  std::stable_sort(entries.begin(), entries.end(), [](const SizeEntry& a, const SizeEntry& b) {
    if (a.names.size() != b.names.size()) return a.names.size() > b.names.size();
    if (a.width != b.width) return a.width < b.width;
    return a.height < b.height;
  });
  return entries;
}

std::vector<std::string> rotatedNames(const std::vector<SizeEntry>& entries) {
  // A square size turned on its side is itself, so without this test the most common size would be
  // found as its own turned copy.
  if (entries.empty() || entries.front().width == entries.front().height) return {};
  for (const SizeEntry& entry : entries) {
    if (entry.width == entries.front().height && entry.height == entries.front().width) {
      return entry.names;
    }
  }
  return {};
}

std::vector<std::string> strayNames(const std::vector<SizeEntry>& entries) {
  if (entries.empty()) return {};
  std::size_t total = 0;
  for (const SizeEntry& entry : entries) total += entry.names.size();
  const SizeEntry& common = entries.front();
  const std::size_t most = common.names.size();
  std::vector<std::string> strays;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const SizeEntry& entry = entries[i];
    // The common size turned on its side is rotatedNames' business and is no stray, however few
    // images it has.
    if (entry.width == common.height && entry.height == common.width) continue;
    const std::size_t n = entry.names.size();
    // Both limits must hold. Of 200 images with 180 in the common size, 8 are strays (at most 200
    // / 20 = 10, and 32 < 180) but 12 are not. In small sets the floor of 2 counts: 2 beside 9 are
    // strays, as 8 < 9, while 2 beside 8 are not.
    if (n <= std::max<std::size_t>(2, total / 20) && 4 * n < most) {
      strays.insert(strays.end(), entry.names.begin(), entry.names.end());
    }
  }
  std::sort(strays.begin(), strays.end());
  return strays;
}

std::string sizesText(const std::vector<SizeEntry>& entries) {
  std::string text;
  for (const SizeEntry& entry : entries) {
    if (!text.empty()) text += ", ";
    text += std::to_string(entry.names.size()) + " at " + label(entry.width, entry.height);
  }
  return text;
}

std::string shownNames(const std::vector<std::string>& names,
                       const std::map<std::string, std::string>& originals) {
  std::string text;
  // Six names at most; from seven on, the list ends in dots. A name without an entry in originals
  // is shown as it is.
  for (std::size_t i = 0; i < names.size() && i < 6; ++i) {
    if (i) text += ", ";
    const auto original = originals.find(names[i]);
    text += original == originals.end() ? names[i] : original->second;
  }
  if (names.size() >= 7) text += ", ...";
  return text;
}

std::optional<std::string> strayPhotoWarning(const std::vector<CameraGroup>& groups) {
  std::size_t folders = 0, total = 0, most = 0;
  for (const CameraGroup& group : groups) {
    // Groups with known camera parameters take no part, neither as strays nor in the totals.
    if (!group.imageFolder || !group.cameraParams.empty()) continue;
    ++folders;
    total += group.images.size();
    most = std::max(most, group.images.size());
  }
  // A single group has nothing to be compared with.
  if (folders < 2) return std::nullopt;
  std::vector<std::string> strays;
  for (const CameraGroup& group : groups) {
    // A cameraOfFolder group counted towards total and most above, but its images are never named
    // as strays.
    if (!group.imageFolder || !group.cameraParams.empty() || group.cameraOfFolder) continue;
    const std::size_t n = group.images.size();
    // The same limits as in strayNames, with groups in place of sizes: for groups of 100, 60 and 4
    // the total is 164, the limit 8, and only the 4 are named, as 16 < 100.
    if (n > 0 && n <= std::max<std::size_t>(2, total / 20) && 4 * n < most) {
      for (const std::string& image : group.images) {
        const auto original = group.originals.find(image);
        strays.push_back(original == group.originals.end() ? image : original->second);
      }
    }
  }
  if (strays.empty()) return std::nullopt;
  std::sort(strays.begin(), strays.end());
  return (strays.size() == 1 ? std::string("One photo is")
                             : std::to_string(strays.size()) + " photos are") +
         " in a size no other photo shares, which usually means a stray " + kDash +
         " a screenshot, a crop or an edited copy: " + shownNames(strays, {}) +
         ". Worth taking out of the input if so.";
}

SizeSplit splitBySize(std::vector<CameraGroup> groups, const std::string& framesFolder,
                      bool singleCamera, bool hadGroups) {
  SizeSplit result;
  for (CameraGroup& group : groups) {
    // Only images that would share one lens need splitting. With singleCamera that is every group
    // without known parameters; otherwise it is only groups that aren't image folders, and only
    // when hadGroups is set.
    const bool ownLenses = !singleCamera && (group.imageFolder || !hadGroups);
    if (!group.cameraParams.empty() || ownLenses) {
      result.groups.push_back(std::move(group));
      continue;
    }
    const auto sizes = imageSizes(group.images, framesFolder);
    // Also true when no size could be read; the group then stays whole.
    if (sizes.size() < 2) {
      result.groups.push_back(std::move(group));
      continue;
    }
    const std::vector<SizeEntry> entries = sizeGroupsByCount(sizes);
    const std::string count = std::to_string(entries.size());
    std::string message = std::string("The frames") + (hadGroups ? " in " + group.name : "") +
                          " come in " + count + " sizes, so they are solved as " + count +
                          " cameras, one per size, each with a lens of its own: " +
                          sizesText(entries) + ".";
    const std::vector<std::string> rotated = rotatedNames(entries);
    if (!rotated.empty()) {
      const bool one = rotated.size() == 1;
      message += (one ? std::string(" One is") : " " + std::to_string(rotated.size()) + " are") +
                 " the others' size on its side " + kDash +
                 " the same camera held the other way up. Run Prepare frames again to turn " +
                 (one ? "it" : "them") + " to match, so all share one lens.";
    }
    const std::vector<std::string> strays = strayNames(entries);
    if (!strays.empty()) {
      message += (strays.size() == 1
                      ? std::string(" One frame is in a size of its own")
                      : " " + std::to_string(strays.size()) + " frames are in a size of their own") +
                 ", which usually means a stray " + kDash +
                 " a screenshot, a crop or an edited copy: " + shownNames(strays, group.originals) +
                 ". Worth taking out of the input if so.";
    }
    result.messages.push_back({strays.empty() ? 0 : 2, message});

    // The names whose size is known; what group.images has beyond these could not be measured.
    std::set<std::string> sized;
    for (const SizeEntry& entry : entries) sized.insert(entry.names.begin(), entry.names.end());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // A copy, so that each part inherits the group's other settings, including the full
      // originals map. The group itself is moved from only on the paths that continue.
      CameraGroup part = group;
      part.name = group.name + " " + kMiddot + " " + label(entries[i].width, entries[i].height);
      part.images = entries[i].names;
      // Unmeasured images join the most common size, so none is lost: 100 images with 90 in one
      // size, 8 in another and 2 unreadable become parts of 92 and 8.
      if (i == 0) {
        for (const std::string& image : group.images) {
          if (!sized.count(image)) part.images.push_back(image);
        }
      }
      // Needed for the first part, where unmeasured names were added at the end.
      std::sort(part.images.begin(), part.images.end());
      result.groups.push_back(std::move(part));
    }
    result.split = true;
  }
  return result;
}

CameraGroup allFramesGroup(std::vector<std::string> images, const Project& project) {
  CameraGroup group;
  group.name = "all frames";
  group.images = std::move(images);
  group.usesFisheyeMask = true;
  if (project.knownIntrinsics) {
    group.cameraModel = "PINHOLE";
    // COLMAP's PINHOLE takes fx, fy, cx, cy, so colmapParams has to give them in that order.
    // Having parameters also makes splitBySize leave the group whole.
    group.cameraParams = project.knownIntrinsics->colmapParams();
  }
  return group;
}

Thinning thinForSpeedmap(std::vector<CameraGroup>& groups, std::int32_t imageCount,
                         const std::vector<std::string>& allFrames, const Project& project) {
  Thinning thinning;
  thinning.imageCount = imageCount;
  std::int64_t video = 0;
  for (const CameraGroup& group : groups) {
    if (!group.imageFolder) video += static_cast<std::int64_t>(group.images.size());
  }
  // Without groups, every frame counts as video.
  if (groups.empty()) video = imageCount;
  // Division rounded up, aiming at 300 video frames or fewer: 300 give step 1, 301 give 2, and
  // 1000 give 4, which keeps 250 of a single group. The lower limit covers a video count of zero.
  thinning.step = static_cast<std::int32_t>(std::max<std::int64_t>(1, (video + 299) / 300));
  // Nothing to thin: groups stay as they came, even empty, and the message stays empty.
  if (thinning.step <= 1) return thinning;

  const std::size_t before = groups.size();
  if (groups.empty()) {
    CameraGroup group = allFramesGroup(allFrames, project);
    // From here on the group is marked as an image folder, yet it must still be thinned; the
    // comparison with before, which is 0 in this case, sees to that.
    group.imageFolder = true;
    groups.push_back(std::move(group));
  }
  std::int32_t kept = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    CameraGroup& group = groups[g];
    if (!(group.imageFolder && g < before)) {
      std::vector<std::string> thinned;
      // Counting restarts in each group, so a group with images keeps at least its first: with
      // step 4, ten images leave those at 0, 4 and 8.
      for (std::size_t i = 0; i < group.images.size(); i += static_cast<std::size_t>(thinning.step)) {
        thinned.push_back(group.images[i]);
      }
      group.images = std::move(thinned);
    }
    // Image folders that weren't thinned count too, so the total covers all images that go into
    // the solve.
    kept += static_cast<std::int32_t>(group.images.size());
  }
  thinning.imageCount = kept;
  const std::string ordinal = thinning.step == 2   ? std::string("second")
                              : thinning.step == 3 ? std::string("third")
                                                   : std::to_string(thinning.step) + "th";
  thinning.message = "Speedmap: every " + ordinal + " video frame " + kDash + " " +
                     std::to_string(kept) + " images";
  return thinning;
}

}  // namespace vesk
