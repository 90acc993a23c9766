#pragma once

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/scanner.h"
#include "gs/gpu/vulkan_context.h"

#include <cstdint>
#include <memory>

namespace vesk::gs {

// Stable ascending GPU sort of 32-bit (key, value) pairs: least-significant-digit radix sort
// with 4-bit digits. Only records into a ComputeRecorder; reserve() first. Belongs to its
// owner's thread.
class RadixSorter {
 public:
  explicit RadixSorter(const VulkanContext& context);

  // Makes room for sorting n keys.
  void reserve(std::uint64_t n);
  // Sorts the n pairs in keysA/valuesA by the low `bits` bits of the keys (whole 4-bit digits;
  // higher bits ignored), ping-ponging through keysB/valuesB. Returns true when the result is in
  // the B buffers, false when in A (n < 2 records nothing). Throws std::logic_error past the
  // reserved size.
  bool sort(ComputeRecorder& recorder, GpuBuffer& keysA, GpuBuffer& valuesA, GpuBuffer& keysB,
            GpuBuffer& valuesB, std::uint32_t n, std::uint32_t bits);

  // Smallest b >= 1 with value >> b == 0 (0 and 1 give 1, 255 gives 8, 256 gives 9).
  static std::uint32_t keyBits(std::uint32_t value);

 private:
  const VulkanContext& context_;
  Scanner scanner_;
  std::unique_ptr<GpuBuffer> histogram_;  // 16 counts per block, digit-major
};

}  // namespace vesk::gs
