#include "gs/gpu/scanner.h"

#include <algorithm>
#include <stdexcept>

namespace vesk::gs {
namespace {
constexpr std::uint64_t kBlock = 1024;      // elements per workgroup of "scan_block"
constexpr std::uint32_t kBlockInvocations = 8;  // its workgroup width
// Up to this many counts one workgroup scans the whole array: a wide dispatch costs more than
// walking a hundred thousand counts (the wait for the slowest of many threads is the price of
// each), and the hierarchy takes three of them. Each invocation's loops stay within 16384
// steps: lavapipe cuts longer loops short.
constexpr std::uint64_t kOneBlockMax = std::uint64_t{1} << 17;

std::uint64_t blocksOf(std::uint64_t n) { return (n + kBlock - 1) / kBlock; }

// Room for `entries` u32 with half again as headroom and a floor of 1024.
std::uint64_t levelBytes(std::uint64_t entries) { return std::max<std::uint64_t>(entries, 1024) * 6; }
}  // namespace

Scanner::Scanner(const VulkanContext& context) : context_(context) {}

void Scanner::reserve(std::uint64_t n) {
  std::uint64_t a = n;
  for (std::size_t d = 0;; ++d) {
    a = blocksOf(a);
    if (levels_.size() <= d) levels_.resize(d + 1);
    if (!levels_[d] || levels_[d]->size() / 4 < a)
      levels_[d] = std::make_unique<GpuBuffer>(context_, levelBytes(a), BufferKind::Device, "scan_level");
    if (a <= 1) break;
  }
}

void Scanner::scan(ComputeRecorder& recorder, GpuBuffer& data, std::uint32_t n) {
  scanAt(recorder, data, n, 0);
}

void Scanner::scanAt(ComputeRecorder& recorder, GpuBuffer& data, std::uint32_t n, std::size_t depth) {
  if (n == 0) return;
  const std::uint64_t blocks = blocksOf(n);
  if (levels_.size() <= depth) levels_.resize(depth + 1);
  if (!levels_[depth] || levels_[depth]->size() / 4 < blocks)
    throw std::logic_error("Scanner used beyond its reserved size; call reserve() before recording");
  if (data.size() / 4 < n)
    throw std::logic_error("Scanner given '" + data.name() + "', smaller than the counts it scans");
  GpuBuffer& sums = *levels_[depth];
  if (blocks > 1 && n <= kOneBlockMax) {
    const std::uint32_t push[2] = {n, (n + kBlockInvocations - 1) / kBlockInvocations * kBlockInvocations};
    recorder.dispatch("scan_block", {data, sums}, push, sizeof(push), kBlockInvocations);
    return;
  }
  const std::uint32_t push[2] = {n, 0};
  recorder.dispatch("scan_block", {data, sums}, push, sizeof(push), blocks * kBlockInvocations);
  if (blocks > 1) {
    scanAt(recorder, sums, static_cast<std::uint32_t>(blocks), depth + 1);
    recorder.dispatch("scan_add", {data, sums}, push, 4, n);
  }
}

}  // namespace vesk::gs
