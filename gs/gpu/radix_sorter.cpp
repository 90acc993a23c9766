#include "gs/gpu/radix_sorter.h"

#include <algorithm>
#include <stdexcept>

namespace vesk::gs {
namespace {
constexpr std::uint64_t kBlock = 1024;
constexpr std::uint64_t kDigits = 16;
}  // namespace

RadixSorter::RadixSorter(const VulkanContext& context) : context_(context), scanner_(context) {}

std::uint32_t RadixSorter::keyBits(std::uint32_t value) {
  std::uint32_t bits = 1;
  while (bits < 32 && (value >> bits) != 0) ++bits;
  return bits;
}

void RadixSorter::reserve(std::uint64_t n) {
  const std::uint64_t entries = (n + kBlock - 1) / kBlock * kDigits;
  if (!histogram_ || histogram_->size() / 4 < entries)
    histogram_ = std::make_unique<GpuBuffer>(
        context_, std::max<std::uint64_t>(entries, 16384) * 6, BufferKind::Device, "radix_hist");
  // The scanner covers the histogram's whole capacity: a sort that fits the histogram's
  // headroom must not find the scanner too small half-way through recording.
  scanner_.reserve(histogram_->size() / 4);
}

bool RadixSorter::sort(ComputeRecorder& recorder, GpuBuffer& keysA, GpuBuffer& valuesA,
                       GpuBuffer& keysB, GpuBuffer& valuesB, std::uint32_t n, std::uint32_t bits) {
  if (n < 2) return false;
  const std::uint64_t blocks = (n + kBlock - 1) / kBlock;
  if (!histogram_ || histogram_->size() / 4 < kDigits * blocks)
    throw std::logic_error("RadixSorter used beyond its reserved size");
  for (const GpuBuffer* b : {&keysA, &valuesA, &keysB, &valuesB})
    if (b->size() / 4 < n)
      throw std::logic_error("RadixSorter given '" + b->name() + "', smaller than the keys it sorts");
  const std::uint32_t passes = (std::min<std::uint32_t>(bits, 32) + 3) / 4;
  GpuBuffer* inKeys = &keysA;
  GpuBuffer* inValues = &valuesA;
  GpuBuffer* outKeys = &keysB;
  GpuBuffer* outValues = &valuesB;
  bool inB = false;
  for (std::uint32_t p = 0; p < passes; ++p) {
    const std::uint32_t push[3] = {n, 4 * p, static_cast<std::uint32_t>(blocks)};
    // One invocation a block in both kernels.
    recorder.dispatch("radix_hist", {*inKeys, *histogram_}, push, sizeof(push), blocks);
    scanner_.scan(recorder, *histogram_, static_cast<std::uint32_t>(kDigits * blocks));
    recorder.dispatch("radix_scatter", {*inKeys, *inValues, *outKeys, *outValues, *histogram_},
                      push, sizeof(push), blocks);
    std::swap(inKeys, outKeys);
    std::swap(inValues, outValues);
    inB = !inB;
  }
  return inB;
}

}  // namespace vesk::gs
