#pragma once

#include "selfcheck/scanner_capture_fixtures.h"

#include <string>
#include <vector>

// An FJD capture as the user copies it off the scanner and the camera: the scanner's archive and
// the Insta360 clip beside it.
namespace vesk::testsupport {

// Packs <stem>.las.tgz in `folder` with GNU tar: <stem>/<stem>.las (the points),
// <stem>/<stem>.fjdata (`data`: the trajectory, and the video's start time and name) and the
// trajectory's own <stem>.trajectory.las. Returns the archive's path.
std::string packTestCapture(const std::string& folder, const std::string& stem,
                            const std::vector<TestLasPoint>& points, const std::string& data);

// A dual-fisheye clip as an Insta360 records it: two square lens tracks of `side` pixels,
// `rate` frames a second for `seconds`, in an MP4 container whatever the file's extension.
void makeDualFisheyeClip(const std::string& path, int side, int rate, double seconds);

}  // namespace vesk::testsupport
