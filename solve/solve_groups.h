#pragma once

#include "core/project.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The frames a solve is given and the camera groups it extracts them in: the image files under
// the frames folder, the sizes each group's frames come in, and Speedmap's thinning.
namespace vesk {

// Every image file below the folder as a path relative to it with "/" separators, skipping
// names that begin with "."; sorted byte-wise. Empty when the folder cannot be read.
std::vector<std::string> imagesUnder(const std::string& folder);
std::int32_t countImagesUnder(const std::string& folder);

// Names of one size, in sorted order.
struct SizeEntry {
  int width = 0;
  int height = 0;
  std::vector<std::string> names;
};
// The sizes of the named images (read from their headers) with the names of each; images
// whose size cannot be read are in no entry.
std::map<std::pair<int, int>, std::vector<std::string>> imageSizes(
    const std::vector<std::string>& names, const std::string& folder);
// Most names first; ties by the smaller width, then height. The first is the common size.
std::vector<SizeEntry> sizeGroupsByCount(
    const std::map<std::pair<int, int>, std::vector<std::string>>& sizes);
// The names in the common size turned on its side (none when that size is square).
std::vector<std::string> rotatedNames(const std::vector<SizeEntry>& entries);
// The names of rare sizes, which are most likely strays; the rotated size never counts.
std::vector<std::string> strayNames(const std::vector<SizeEntry>& entries);
// "40 at 4000×3000, 1 at 1080×1920".
std::string sizesText(const std::vector<SizeEntry>& entries);

// The first six names as the user knows them (through originals), ", ..." after them when
// there are more.
std::string shownNames(const std::vector<std::string>& names,
                       const std::map<std::string, std::string>& originals);

// The warning about photo folders so small beside the others that they are likely strays.
std::optional<std::string> strayPhotoWarning(const std::vector<CameraGroup>& groups);

struct SizeSplit {
  std::vector<CameraGroup> groups;
  std::vector<std::pair<std::int32_t, std::string>> messages;  // log level, text
  bool split = false;
};
// Splits each group whose frames come in several sizes into one group per size, each with a
// lens of its own. Groups with known parameters are left alone, and so are photo folders (and
// the lone "all frames" group) when each image has a camera of its own anyway.
SizeSplit splitBySize(std::vector<CameraGroup> groups, const std::string& framesFolder,
                      bool singleCamera, bool hadGroups);

// The group of every frame, made when the project has none.
CameraGroup allFramesGroup(std::vector<std::string> images, const Project& project);

// Speedmap keeps every step-th video frame: step = ceil(video frames / 300), at least 1.
struct Thinning {
  std::int32_t step = 1;
  std::int32_t imageCount = 0;  // images kept in all groups
  std::string message;          // empty when nothing was dropped
};
// allFrames are the frames of the "all frames" group added when there are no groups.
Thinning thinForSpeedmap(std::vector<CameraGroup>& groups, std::int32_t imageCount,
                         const std::vector<std::string>& allFrames, const Project& project);

}  // namespace vesk
