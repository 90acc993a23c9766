#pragma once

#include "core/fjd_capture.h"

#include <optional>
#include <string>
#include <vector>

// Locating the parts of an FJD capture for "Prepare frames", and its lines on the input card.
namespace vesk::FJDCapture {

struct Files {
  std::string dataPath;    // the .fjdata
  std::string pointsPath;  // the points .las
  std::string videoPath;   // the Insta360 video
};

// From the capture file the input names (.las.tgz, .fjdata or .las), unpacking what is packed
// into `destination`; throws Failure naming the missing part.
Files files(const std::string& utf8Path, const std::string& destination);
// The entry's file name in the folder, else in its parent.
std::optional<std::string> findVideo(const std::string& entry, const std::string& utf8Folder);
// The names of the capture's files (points, data, video; or archive, video); empty when the
// path is no capture. Cached per path for the life of the process; safe from any thread.
std::vector<std::string> describe(const std::string& utf8Path);

}  // namespace vesk::FJDCapture
