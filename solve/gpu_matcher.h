#pragma once

#include "core/progress.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class LogStore;
namespace gs {
class GpuProfile;
class VulkanContext;
}  // namespace gs

// The handles the GPU SIFT matcher works with, filled from the solve's ColmapRunner.
struct GpuMatcher {
  gs::VulkanContext* gpu = nullptr;
  LogStore* log = nullptr;                 // may be null: nothing is logged
  std::atomic<bool>* cancelFlag = nullptr; // may be null
  gs::GpuProfile* profile = nullptr;       // may be null; the benchmark times each kernel
};

struct GpuMatchOptions {
  float maxRatio = 0.8f;        // best angle must be below this times the second-best's
  float maxAngle = 0.7f;        // radians
  bool crossCheck = true;       // keep mutual matches only
  std::uint64_t minMatches = 15;  // matches a pair needs to be verified
  // The kernel of all dot products of a pair: empty chooses by device, "sift_match_tiles" (shaped
  // for GPUs) or "sift_match_rows" (for CPU drivers); both give the same matches.
  std::string distanceKernel;
  // Dot products in one submission; 0 sizes each batch from the last one's speed, so that the
  // window, which shares the queue, keeps drawing. The results are the same either way.
  std::uint64_t batchProducts = 0;
};

struct GpuMatchResult {
  std::uint64_t pairs = 0;
  std::uint64_t pairsWithMatches = 0;
  std::uint64_t matches = 0;
  double seconds = 0.0;
  std::uint64_t submissions = 0;   // batches of pairs sent to the device
  double longestSubmission = 0.0;  // seconds: the longest the queue was held for one batch
  std::vector<std::pair<std::uint32_t, std::uint32_t>> toVerify;  // database image ids
};

// Matches the SIFT descriptors of the pairs on the GPU and writes the matches into the
// database in one transaction, committed only when every pair is done. Throws when it cannot
// ("Cancelled" on a cancel); the solve then lets COLMAP match instead.
GpuMatchResult matchOnGpu(const GpuMatcher& matcher, const std::string& databasePath,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                          const GpuMatchOptions& options, const ProgressCallback& progress);

}  // namespace vesk
