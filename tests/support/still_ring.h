#pragma once

// A ring of 360 stills, as a person takes them walking round a room with a 360 camera on a
// stick: POV-Ray renders 2:1 equirectangular pictures of the scan walk's room from centres on a
// circle round the table, the camera's height swinging as it is carried. No metadata: the
// pictures are what a folder of exported stills holds.

#include <array>
#include <string>
#include <vector>

namespace vesk::testsupport {

struct StillRingOptions {
  std::string folder;    // gets the stills, and nothing else
  std::string renders;   // gets the scene files they are made from
  int stills = 16;
  int width = 1280;      // pixels; the height is half
  double radius = 2.0;   // metres, round the table
  double roomScale = 1;  // the room and all in it, made larger for a wider ring
  int threads = 4;
};

struct StillRing {
  std::vector<std::string> stills;                  // in name order, as the program lists them
  std::vector<std::array<double, 3>> centres;       // where each was taken, POV-Ray's axes
  double radius = 0;
};

// Renders what the folder does not hold yet. Throws std::runtime_error with POV-Ray's last lines.
StillRing makeStillRing(const StillRingOptions& options);

struct RingFit {
  int views = 0;          // registered views that belong to a still
  double median = 0;      // centre errors after a similarity fit to the truth, shares of the radius
  double worst = 0;
  std::string worstView;
};

// Compares the solved model in the folder with the ring: each view named f<still>_<tag> shares
// its still's centre. Views of stills the ring does not have are left out.
RingFit fitRing(const std::string& modelFolder, const StillRing& ring);

}  // namespace vesk::testsupport
