#pragma once

#include "core/project.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// Photos of one size, when an import holds photos of two sizes or more.
struct SizeGroup {
  std::int32_t width = 0;   // the group's target frame size
  std::int32_t height = 0;
  std::vector<std::string> frames;  // sorted
};

// What frame extraction wrote for one input; the Prepare frames stage makes camera groups of it.
struct ExtractionResult {
  std::vector<std::string> frames;                // full paths of the frames kept
  std::map<std::string, std::string> originals;   // imported frame -> its source photo
  std::vector<SizeGroup> sizeGroups;
  std::vector<std::string> rejected;              // frames removed as blurry (files gone)
  std::optional<KnownIntrinsics> intrinsics;      // pinhole camera of re-projected views
  std::optional<KnownIntrinsics> lensIntrinsics;  // starting fisheye lens
  std::int32_t lensSize = 0;                      // side of a square lens frame; 0 otherwise
  std::string summary;                            // one line for the log
};

}  // namespace vesk
