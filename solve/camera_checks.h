#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Small checks the solve makes on frames and on solved cameras.
namespace vesk {

// One registered camera for the stray check: its centre and how many points it sees.
struct CameraSample {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  std::int64_t weight = 0;
};

// The folder has a direct entry that is a folder. False when it cannot be opened; an entry
// that cannot be read raises the file system's error.
bool hasSubfolder(const std::string& folder);

// A solved lens whose focal lengths lie within 0.1 to 10 times the longer side and whose
// distortion parameters are at most 1 in size, all finite. The principal point is not checked.
bool lensIsPlausible(int modelId, int width, int height, const std::vector<double>& params);

// Cameras far from the rest (beyond three times the 90th-percentile distance from the median
// centre) that either see little or stand alone; ascending indices. Fewer than 10: none.
std::vector<std::size_t> strayCameras(const std::vector<CameraSample>& samples);

// "1920×1080".
std::string sizeLabel(int width, int height);

}  // namespace vesk
