#pragma once

#include "depth/depmap_mapper.h"

#include <string>

namespace vesk {

// Removes its folder with everything in it when it goes, ignoring every error.
class ScopedFolderRemoval {
 public:
  explicit ScopedFolderRemoval(std::string folder) : folder_(std::move(folder)) {}
  ScopedFolderRemoval(const ScopedFolderRemoval&) = delete;
  ScopedFolderRemoval& operator=(const ScopedFolderRemoval&) = delete;
  ~ScopedFolderRemoval();

 private:
  std::string folder_;
};

// The whole text, in binary; throws "Could not write " + path.
void writeTextFile(const std::string& path, const std::string& text);
// The double as "%.17g".
void appendNumber(std::string& text, double value);
// The mapper's registered images, cameras and alive points as a COLMAP text model in the folder
// (emptied first); point ids are indices + 1.
void writeDepmapModel(const depth::DepmapMapper& mapper, const std::string& folder);

}  // namespace vesk
