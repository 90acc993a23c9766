#pragma once

#include "core/progress.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The mask kit every mask writer uses. A byte mask is width × height bytes, row by row,
// 1 (any non-zero) = left out, 0 = kept; a mask file is an 8-bit grey PNG, black = left out,
// read back with values below 128 as left out.
namespace vesk {

class AutoMasker;

// Grown by a square of side 2 · radius + 1; with wrap, growth crosses the left and right edges.
std::vector<std::uint8_t> dilateMask(const std::vector<std::uint8_t>& mask, int width, int height,
                                     int radius, bool wrap);
// Without the masked regions (4-connected) of fewer than minimum pixels.
std::vector<std::uint8_t> filterMaskRegions(const std::vector<std::uint8_t>& mask, int width,
                                            int height, int minimum, bool wrap);

// A byte mask from a mask PNG, sampled (nearest) to width × height; nothing unless the path is a
// regular file that reads as an image.
std::optional<std::vector<std::uint8_t>> readMask(const std::string& path, int width, int height);
// Writes a byte mask as a grey PNG, creating its folder. Throws Error "Could not write the mask "
// + path.
void writeMask(const std::vector<std::uint8_t>& mask, int width, int height,
               const std::string& path);

// The part after the last "_" of the file name without extension when it begins with "v" or
// "lens" (v03, vup, lens1); empty otherwise.
std::string viewTagOf(const std::string& fileName);

struct StillRegion {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> mask;
};

// What stays still from frame to frame while the scene moves (a rig's own parts), at most 256
// pixels on the longer side; nothing for fewer than six readable frames, when cancelled, or
// when nothing stays still.
std::optional<StillRegion> stillRegionMask(const std::vector<std::string>& paths,
                                           const CancelCheck& cancelled);

// Writes one mask per frame of each group (frame names relative to framesFolder; one group per
// fixed view direction) into masksFolder as the name without extension + ".png", merged with a
// mask already there: what stays still (with rig), where the person model keeps finding
// someone (with rig), and every person found (with everyPerson; otherwise only large ones).
// Returns the number of masks written. Throws Cancelled, or Error "Could not write the mask ...".
std::int32_t maskOperator(const std::vector<std::vector<std::string>>& groups,
                          const std::string& framesFolder, const std::string& masksFolder,
                          bool everyPerson, const AutoMasker* personModel,
                          const std::function<void(const std::string&, double)>& progress,
                          const CancelCheck& cancelled, bool rig, double operatorShare);

}  // namespace vesk
