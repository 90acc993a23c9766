/*
 * Reads a report's text line by line and starts a fresh record at each "==== " header, so what
 * remains at the end belongs to the last block.
 */
#include "app/held_out_scores.h"

#include <cstdlib>
#include <sstream>

namespace vesk {

std::optional<HeldOutScores> lastHeldOutScores(const std::string& report) {
  std::optional<HeldOutScores> last;
  bool inBlock = false;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("==== ", 0) == 0) {
      inBlock = true;
      last = HeldOutScores{};  // a run without held-out views clears the earlier one's
      // Minus one marks a block with no complete held-out line yet; the final check turns it into
      // nullopt, even if a splat count was read.
      last->psnr = -1;
      continue;
    }
    if (!inBlock) continue;
    if (line.rfind("splats ", 0) == 0) {
      last->splats = std::strtoull(line.c_str() + 7, nullptr, 10);
    } else if (line.rfind("held-out ", 0) == 0) {
      const std::size_t p = line.find("PSNR "), s = line.find("SSIM ");
      if (p == std::string::npos || s == std::string::npos) continue;
      last->psnr = std::strtof(line.c_str() + p + 5, nullptr);
      last->ssim = std::strtof(line.c_str() + s + 5, nullptr);
    }
  }
  if (!last || last->psnr < 0) return std::nullopt;
  return last;
}

}  // namespace vesk
