#pragma once

#include <string>
#include <vector>

// What image_undistorter is given and what is done with what it writes.
namespace vesk {

// The region-of-interest options that crop the fisheye settings' margins off undistorted frames.
struct UndistortionRoi {
  std::vector<std::string> args;  // option, value, ... to append to image_undistorter's; may be empty
  double edge = 0.0;    // fraction taken off the left, right and top (after the height limit)
  double bottom = 0.0;  // fraction taken off the bottom
};

// From the ingest settings fisheyeCropBottom and fisheyeCropEdges. Never fails.
UndistortionRoi undistortionRoi(double bottomCrop, double edgeCrop);

// Appends the option and the value as "%.4f".
void appendRoiOption(std::vector<std::string>& args, const std::string& option, double value);

// Moves the model image_undistorter wrote in folder/sparse into folder/sparse/0, where the
// training reader looks, and removes the stereo folder and scripts it writes beside it. Errors
// are ignored.
void tidyUndistortedDataset(const std::string& folder);

}  // namespace vesk
