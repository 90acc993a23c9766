#pragma once

#include "files/image.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The judgement of one group of frames that look the same way: both lists keep the input
// order and together hold every frame once.
struct BlurVerdict {
  std::vector<std::string> kept;
  std::vector<std::string> rejected;
  double median = 0.0;  // median score of the readable frames; 0 when none was readable
};

// Scores every frame (on up to eight threads) and rejects those below threshold × the group's
// median, the blurriest first, never more than floor(share × frames). Unreadable frames are kept.
// `progress` (frames scored, group size) is called from the scoring threads, one call at a time.
BlurVerdict scoreGroup(const std::vector<std::string>& frames, double threshold, double share,
                       const std::function<void(int, int)>& progress,
                       const std::atomic<bool>* cancel);

// Variance of the Laplacian of a grey copy at most 512 px wide; nothing when the file cannot
// be decoded.
std::optional<double> sharpnessScore(const std::string& path);

namespace gs {
// Luma (0..255, not normalised) of the image, shrunk first to `largestWidth` when it is wider.
std::vector<float> lumaAtWidth(const RGB8Image& image, int largestWidth, int& width, int& height);
}  // namespace gs

}  // namespace vesk
