#pragma once

// One room seen two ways, for the runs that place a user's footage in a lidar scan: POV-Ray
// renders the scanner's panoramas from a few stations, packed into an E57 with a point cloud of
// the room's surfaces coloured from them, and a walk past the table filmed as a video from other
// places. The scan's coordinates are right-handed with z up: (x, z, y) of POV-Ray's.

#include <array>
#include <string>
#include <vector>

namespace vesk::testsupport {

struct ScanWalkOptions {
  std::string folder;        // gets room.e57 and walk.mp4, and nothing else
  std::string renders;       // gets the pictures they are made from
  int stations = 4;          // scanner stations, at most 4
  int frames = 20;           // frames of the walk
  int panoramaWidth = 2048;  // pixels; the height is half
  int frameWidth = 480;      // pixels, 4:3
  double framesPerSecond = 4;
  double pointSpacing = 0.1;  // metres between the scan's points on the walls, a third on objects
  int threads = 4;
};

struct ScanWalk {
  std::string scan;   // the E57
  std::string video;  // the walk
  std::vector<std::array<double, 3>> frameCentres;  // where each frame was filmed from, in the scan
  std::vector<std::string> framePictures;           // each frame as rendered (PNG)
  std::vector<std::array<double, 3>> stationCentres;
  std::array<double, 3> low{}, high{};  // bounds of the scan's points
  std::size_t points = 0;
};

// The room's POV-Ray scene, without a camera: POV-Ray's axes, y up, the table at the origin.
std::string roomScene();

// Renders and packs what the folder does not hold yet. Throws std::runtime_error with the
// failing tool's last lines.
ScanWalk makeScanWalk(const ScanWalkOptions& options);

}  // namespace vesk::testsupport
