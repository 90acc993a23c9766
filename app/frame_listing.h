#pragma once

#include "files/image.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the frame gallery knows without a GPU: which files are frames, how a folder of them is
// listed, the mask tint, and the layout of the grid that shows them.
namespace vesk {

// By extension, case-insensitive: jpg, jpeg, png, bmp, tga, tif, tiff, webp.
bool isFrameFile(const std::string& fileName);

// A name below the frames folder that stays there: relative, without "..", without a root or
// drive, not empty. Names from the database or project.json that fail this are never shown,
// opened or written back.
bool isSafeFrameName(std::string_view name);

// Frame files below the folder with their byte sizes, by name relative to it with "/" between
// levels. Entries starting with "." (and folders of that kind) and empty files are left out;
// links to folders are not followed; a missing or unreadable folder gives what was read.
std::map<std::string, std::uint64_t> listFrameFiles(const std::string& folder);

// The folder exists and holds at least one entry (an unreadable one counts as holding some).
bool folderHasEntries(const std::string& folder);

// The names to show after a scan: every one when full, else those the previous scan saw with the
// same size (a file still being written waits until its size holds still); naturally sorted.
std::vector<std::string> steadyFrameNames(const std::map<std::string, std::uint64_t>& found,
                                          const std::map<std::string, std::uint64_t>& previous,
                                          bool full);

// RGBA with what the mask leaves out (values below 128) blended 60 % toward pink; the mask is
// used only when its aspect is within 2 % of the picture's.
std::vector<std::uint8_t> tintMasked(const gs::RGB8Image& image, const gs::Gray8Image* mask);

// A frame read with its EXIF orientation, shrunk to maxSide and tinted by the mask when a mask
// path is given; none when the frame cannot be read.
struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<DecodedPicture> decodePicture(const std::string& path, const std::string& maskPath,
                                            int maxSide);

// The thumbnail or preview size: the longer side at most maxSide, never enlarged.
struct PictureSize {
  int width, height;
};
PictureSize fittedSize(int width, int height, int maxSide);

// Columns and cell size of the Frames grid for a content width already less its margins.
struct GridLayout {
  int columns;
  float cellWidth, cellHeight;
};
GridLayout frameGridLayout(float width, float scale);

// index wrapped into 0 … count − 1 (count > 0), stepping past either end goes round.
std::size_t wrappedIndex(long long index, std::size_t count);

// "3 of 120"
std::string previewCounter(std::size_t index, std::size_t count);

// Cache key of a thumbnail, with "\n#mask" when it carries the tint.
std::string thumbnailKey(const std::string& name, bool withMask);

}  // namespace vesk
