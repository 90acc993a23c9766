#pragma once

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/vulkan_context.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vesk::gs {

// In-place exclusive prefix sum of 32-bit counts on the GPU, any length, by blocks of 1024 with
// a hierarchy of block sums. Only records into a ComputeRecorder; reserve() first. Belongs to
// its owner's thread.
class Scanner {
 public:
  explicit Scanner(const VulkanContext& context);

  // Makes sure every level exists and is large enough for n elements.
  void reserve(std::uint64_t n);
  // data[i] = data[0] + ... + data[i-1] (mod 2^32), data[0] = 0; n = 0 records nothing.
  // Throws std::logic_error when reserve() was not called for n.
  void scan(ComputeRecorder& recorder, GpuBuffer& data, std::uint32_t n);

  std::size_t levelCount() const { return levels_.size(); }

 private:
  void scanAt(ComputeRecorder& recorder, GpuBuffer& data, std::uint32_t n, std::size_t depth);

  const VulkanContext& context_;
  std::vector<std::unique_ptr<GpuBuffer>> levels_;  // level d: block sums of depth d's array
};

}  // namespace vesk::gs
