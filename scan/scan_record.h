#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The record of one prepared lidar scan, kept as a scan.json beside its frames.
struct ScanRecord {
  struct View {
    std::string name;      // frame image, relative to the frames folder
    std::string panorama;  // the E57 picture it was cut from
    std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};  // world-to-camera quaternion w, x, y, z
    std::array<double, 3> translation{0.0, 0.0, 0.0};
  };
  struct Capture {
    std::string data;   // the capture's data file
    std::string video;  // the capture's video
    double frameRate = 0.0;
    std::map<std::string, double> times;  // seconds into the video, by frame name
  };

  std::string source;      // E57 or LAS file holding the points
  std::int32_t cloud = 0;  // index among the E57 file's clouds
  std::int32_t size = 0;   // side of the square views, pixels
  double focal = 0.0;      // focal length of the views, pixels
  std::vector<View> views;
  std::optional<std::array<double, 3>> up;
  std::optional<Capture> capture;

  // Writes scan.json at the path, on one line with sorted keys, through a temporary file beside
  // it; throws IngestError "Could not write <path>".
  void write(const std::string& utf8Path) const;
};

// The scan records prepared in a frames folder, in path order. A record that cannot be read, or
// that names a frame outside the folder, is left out; only a failing listing throws.
std::vector<ScanRecord> readScanRecords(const std::string& utf8Folder);

// The folder ".masks" inside the frames folder.
std::string scanMasksFolder(const std::string& utf8Folder);
// The file "." + prefix + "scan.json" inside the folder.
std::string scanRecordPath(const std::string& utf8Folder, const std::string& prefix);

}  // namespace vesk
