#include "gs/train/trainer_options.h"

#include "gs/train/model_buffers.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace vesk::gs {

namespace {
constexpr std::uint64_t kPerSplatExtra = 313;   // renderer and sort buffers a splat
constexpr std::uint64_t kPerPixel = 276;        // renderer buffers a pixel
constexpr std::uint64_t kFixedBytes = 402653184;  // 384 MiB for the driver, kernels and staging
}  // namespace

std::uint64_t estimateGpuBytes(std::uint64_t splats, std::uint64_t pixels) {
  return splats * (ModelBuffers::bytesPerSplat(true) + kPerSplatExtra) + pixels * kPerPixel + kFixedBytes;
}

std::string formatGigabytes(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

std::int32_t pacedGrowthSpacing(std::uint64_t photos) {
  const std::uint64_t spacing = (photos + 100) / 200;  // photos near 2^64 cannot be a dataset
  return spacing < 2 ? 1 : static_cast<std::int32_t>(std::min<std::uint64_t>(spacing, INT32_MAX));
}

}  // namespace vesk::gs
