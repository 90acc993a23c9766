#pragma once

#include <string>
#include <vector>

namespace vesk {

struct Project;

// The frames the camera solve saw but could not place: in COLMAP's database, in the frames
// folder, but without a pose in the kept sparse model; in natural order. Empty when nothing has
// been solved yet (no database or no model). A model or database that cannot be read throws
// Error, so that a failure is never shown as "every frame placed".
std::vector<std::string> unplacedImageNames(const Project& project);

// The folder whose images.bin is largest among the folder itself and its direct sub-folders
// (the last met wins a tie); empty when none has one.
std::string largestImagesBinFolder(const std::string& folder);

}  // namespace vesk
