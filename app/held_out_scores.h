#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// The held-out figures of a training run, as its report block records them.
struct HeldOutScores {
  float psnr = 0, ssim = 0;  // dB; 0 to 1
  std::uint64_t splats = 0;
  bool operator==(const HeldOutScores&) const = default;
};

// Those of the last run in a training report's text; none when that run held no views out or
// the text holds no run.
std::optional<HeldOutScores> lastHeldOutScores(const std::string& report);

}  // namespace vesk
