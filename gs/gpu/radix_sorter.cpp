#include "gs/gpu/radix_sorter.h"

#include <algorithm>
#include <stdexcept>

namespace vesk::gs {
namespace {
constexpr std::uint64_t kBlock = 1024;
constexpr std::uint64_t kDigits = 16;
// A wide pass sorts by two digits at once over blocks of 16384 keys (256 counts a block: the
// same histogram room); half the passes means half the reads and writes and dispatches, which
// outweighs the longer walk of each block from a few blocks on.
constexpr std::uint64_t kWideBlock = 16384;
constexpr std::uint64_t kWideFrom = std::uint64_t{1} << 16;
// Histograms up to this many counts are summed by the scatter itself: a pass is then two
// dispatches, where the scan would add one to four.
constexpr std::uint64_t kInlineScanCounts = 4096;
// A narrow pass over more keys takes blocks of up to this many, when that keeps its histogram
// within kInlineScanCounts: two dispatches a pass in place of five, each waiting for its slowest
// thread, while a few hundred blocks still spread over the device.
constexpr std::uint64_t kNarrowBlockMax = 16384;

// Keys a block of a pass and whether its histogram is summed by the scatter.
struct PassBlocks {
  std::uint64_t keys;
  std::uint32_t log2Keys;  // 0: the kernels' default for the digit width
  bool inlineScan;
};

PassBlocks passBlocks(std::uint64_t n, bool wide) {
  const std::uint64_t digits = wide ? 256 : kDigits;
  PassBlocks p{wide ? kWideBlock : kBlock, 0, false};
  if (!wide)
    for (std::uint32_t bits = 10; (std::uint64_t{1} << bits) <= kNarrowBlockMax; ++bits) {
      const std::uint64_t keys = std::uint64_t{1} << bits;
      if (digits * ((n + keys - 1) / keys) <= kInlineScanCounts) {
        p = {keys, bits == 10 ? 0u : bits, true};
        break;
      }
    }
  p.inlineScan = digits * ((n + p.keys - 1) / p.keys) <= kInlineScanCounts;
  return p;
}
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
  // Whole 4-bit digits; wide passes replace pairs of them where the count of passes keeps its
  // parity, so the result ends in the same buffers.
  const std::uint32_t digits = (std::min<std::uint32_t>(bits, 32) + 3) / 4;
  std::uint32_t passes = digits;
  const std::uint64_t wideCounts = 256 * ((n + kWideBlock - 1) / kWideBlock);
  if (n >= kWideFrom && wideCounts <= histogram_->size() / 4) {
    passes = (digits + 1) / 2;
    if (passes % 2 != digits % 2) ++passes;
  }
  std::uint32_t widePasses = digits - passes;
  GpuBuffer* inKeys = &keysA;
  GpuBuffer* inValues = &valuesA;
  GpuBuffer* outKeys = &keysB;
  GpuBuffer* outValues = &valuesB;
  bool inB = false;
  std::uint32_t shift = 0;
  for (std::uint32_t p = 0; p < passes; ++p) {
    const bool wide = widePasses > 0;
    const PassBlocks block = passBlocks(n, wide);
    const std::uint64_t blockCount = (n + block.keys - 1) / block.keys;
    const std::uint64_t counts = (wide ? 256 : kDigits) * blockCount;
    const std::uint32_t flags = (wide ? 1u : 0u) | (block.inlineScan ? 2u : 0u) | (block.log2Keys << 8);
    const std::uint32_t push[4] = {n, shift, static_cast<std::uint32_t>(blockCount), flags};
    // One invocation a block in both kernels.
    recorder.dispatch("radix_hist", {*inKeys, *histogram_}, push, sizeof(push), blockCount);
    if (!block.inlineScan) scanner_.scan(recorder, *histogram_, static_cast<std::uint32_t>(counts));
    recorder.dispatch("radix_scatter", {*inKeys, *inValues, *outKeys, *outValues, *histogram_},
                      push, sizeof(push), blockCount);
    std::swap(inKeys, outKeys);
    std::swap(inValues, outValues);
    inB = !inB;
    shift += wide ? 8 : 4;
    if (wide) --widePasses;
  }
  return inB;
}

}  // namespace vesk::gs
