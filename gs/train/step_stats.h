#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::gs {

// The result of one training step, read by the engine for its progress lines and status.
struct StepStats {
  std::int32_t step = 0;       // the step just taken, counted from 1
  std::uint64_t splats = 0;    // live splats after the step
  double msPerStep = 0.0;      // mean of the recent step intervals; 0 until one is recorded
  std::int32_t shDegree = 0;   // SH degree the step rendered with
  std::int32_t level = 0;      // coarse-to-fine level of the step's image (0: full size)
  std::int32_t tileHits = 0;   // splat-tile overlaps of the step's render
  std::optional<float> loss;   // read-back steps only
  std::optional<float> psnr;   // dB, read-back steps only
  std::string note;            // growth's line when growth ran at this step
};

}  // namespace vesk::gs
