#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vesk {

// How much of a capture a Speedmap solve placed: present in a solve result only after one.
struct SpeedmapCheck {
  std::int32_t placed = 0;          // distinct image names registered in the kept model
  std::int32_t databaseImages = 0;  // images in COLMAP's database
  std::uint64_t points = 0;         // sparse points of the kept model
  std::vector<std::string> missingRuns;  // runsOfMissingFrames of the images the model lacks
  std::int32_t missing = 0;              // how many database images the model lacks
  bool datasetMade = false;              // the Speedmap dataset was written
  bool operator==(const SpeedmapCheck&) const = default;
};

// The runs of consecutive names of `names` that are in `missing`, in the order of `names`: one
// name alone, or "first – last (n frames)".
std::vector<std::string> runsOfMissingFrames(const std::set<std::string>& missing,
                                             const std::vector<std::string>& names);

}  // namespace vesk
