#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// What a video file says about itself, read without decoding it.
struct VideoInfo {
  std::int32_t width = 0;   // as displayed: a quarter-turn display rotation swaps the stored sides
  std::int32_t height = 0;
  double duration = 0.0;    // seconds; 0 when unknown
  double fps = 0.0;         // frames per second; 30 when the file does not say
  std::string codec;        // FFmpeg's codec name, "unknown" when it has none
  bool hasSpherical = false;   // spherical metadata with a known projection
  bool looksEquirect = false;  // may be treated as an equirectangular 360 video
  std::optional<std::string> projection;  // "equirectangular", "tiled-equirectangular", "cubemap"
  std::int32_t videoTrackCount = 1;  // video tracks that are not cover art
  bool squarePair = false;           // more than one of them is square (a dual-fisheye clip)
  std::int32_t lensSide = 0;         // largest side of a square track; 0 when none
  std::vector<std::int32_t> squareTracks;  // which of those tracks are square, in file order

  // "1920x1080, 30.00 fps, 2m05s, h264"
  std::string summary() const;
  // Sampling rate for about `targetFrames` frames over the clip: at least 0.05 fps and at most
  // the clip's own rate; 2 when the duration is unknown.
  double rateFor(int targetFrames) const;
};

// Throws IngestError when the file cannot be read or holds no video track.
VideoInfo probeVideo(const std::string& path);
// The same without exceptions: nothing on any failure.
std::optional<VideoInfo> tryProbeVideo(const std::string& path);

}  // namespace vesk
