#include "solve/gpu_matcher.h"

#include "core/log_store.h"
#include "files/colmap_database.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "platform/error.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace vesk {

namespace {

constexpr double kProductsPerBatch = 1.5e9;  // descriptor dot products in one submission, at most
// The window's frames wait in the same queue behind each batch, so a batch is sized from the
// last one's speed to hold the device for a twentieth of a second: a CPU driver keeps drawing
// the window at several frames a second, and a GPU still gets the largest batches. The first
// batch, before the speed is known, takes about that long on a CPU driver.
constexpr double kFirstBatchProducts = 1e7;
constexpr double kBatchSeconds = 0.05;
constexpr std::int64_t kReportGap = 250'000'000;  // ns between progress reports

struct ImageSlot {
  std::uint32_t chunk = 0;
  std::uint32_t offset = 0;  // descriptors before this image's in its chunk
  std::uint32_t rows = 0;
};

struct BatchEntry {
  std::pair<std::uint32_t, std::uint32_t> pair;
  std::uint32_t offset = 0;
  std::uint32_t rows = 0;
};

struct TilesPush {
  std::uint32_t offsetA, offsetB, rowsA, rowsB, tilesA, tilesB;
};
struct MutualPush {
  std::uint32_t rowsA, tilesA, tilesB;
  float maxRatio, maxAngle;
  std::uint32_t resultOffset, crossCheck;
};

std::uint32_t tilesOf(std::uint32_t rows) { return (rows + 63) / 64; }

void throwIfCancelled(const GpuMatcher& matcher) {
  if (matcher.cancelFlag && matcher.cancelFlag->load()) throw std::runtime_error("Cancelled");
}

// The descriptor chunk budget: a quarter of the largest device-local heap (at least 256 MiB),
// within half the largest allocation and one storage binding.
std::uint64_t chunkBudget(const gs::DeviceInfo& info) {
  std::uint64_t budget = std::max<std::uint64_t>(info.vramBytes / 4, 268435456ull);
  budget = std::min<std::uint64_t>(budget, info.maxAllocationBytes / 2);
  if (info.maxStorageBufferRange != 0) budget = std::min<std::uint64_t>(budget, info.maxStorageBufferRange);
  return budget;
}

void loadChunk(const gs::VulkanContext& context, gs::Transfer& transfer, gs::GpuBuffer& target, int& held,
               int wanted, const std::vector<std::vector<std::uint8_t>>& chunks) {
  if (held == wanted) return;
  const std::vector<std::uint8_t>& bytes = chunks[static_cast<std::size_t>(wanted)];
  target = gs::GpuBuffer(context, std::max<std::uint64_t>(128, bytes.size()), gs::BufferKind::Device, "descriptors");
  if (!bytes.empty()) transfer.upload(target, bytes.data(), bytes.size());
  held = wanted;
}

// A CPU driver runs a work group's invocations as vector lanes on one core: the kernel that
// keeps first-image rows in registers and reads the second image's words once for all lanes
// beats the shared-memory tiles there by about ten times, and loses on a GPU.
std::string distanceKernelFor(const GpuMatchOptions& options, const gs::DeviceInfo& info) {
  if (!options.distanceKernel.empty()) return options.distanceKernel;
  return info.deviceType == 4 ? "sift_match_rows" : "sift_match_tiles";
}

}  // namespace

GpuMatchResult matchOnGpu(const GpuMatcher& matcher, const std::string& databasePath,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                          const GpuMatchOptions& options, const ProgressCallback& progress) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  GpuMatchResult result;
  result.pairs = pairs.size();
  if (pairs.empty()) return result;
  if (!matcher.gpu) throw Error("GPU matching needs a Vulkan device.");
  const gs::VulkanContext& context = *matcher.gpu;

  ColmapDatabase database(databasePath);
  if (progress) progress("Reading features", std::nullopt);

  const gs::DeviceInfo& info = context.info();
  const std::uint64_t budget = chunkBudget(info);
  std::map<std::uint32_t, ImageSlot> slots;
  for (const auto& [a, b] : pairs) {
    slots[a];
    slots[b];
  }
  std::vector<std::vector<std::uint8_t>> chunks(1);
  std::uint32_t largest = 0;
  std::vector<std::uint8_t> bytes;
  for (auto& [id, slot] : slots) {
    bytes.clear();
    const std::int32_t rows = database.descriptors(id, bytes);
    if (!chunks.back().empty() && chunks.back().size() + bytes.size() > budget) chunks.emplace_back();
    slot.chunk = static_cast<std::uint32_t>(chunks.size() - 1);
    slot.offset = static_cast<std::uint32_t>(chunks.back().size() / 128);
    slot.rows = static_cast<std::uint32_t>(std::max(rows, 0));
    chunks.back().insert(chunks.back().end(), bytes.begin(), bytes.end());
    largest = std::max(largest, slot.rows);
    throwIfCancelled(matcher);
  }
  if (largest == 0) return result;

  // Scratch sized for the largest image. The results buffer keeps a batch's rows; it is held to
  // one storage binding so that matching runs on small devices too.
  const std::uint64_t r = largest;
  const std::uint64_t partialBytes = r * tilesOf(largest) * 16;
  const std::uint64_t range = info.maxStorageBufferRange ? info.maxStorageBufferRange : ~0ull;
  if (partialBytes > range) {
    throw Error("An image has too many features (" + std::to_string(largest) +
                ") to match on this GPU; lower the feature count.");
  }
  std::uint64_t capacity = std::max<std::uint64_t>(r, static_cast<std::uint64_t>(kProductsPerBatch / r));
  capacity = std::min<std::uint64_t>(capacity, std::max<std::uint64_t>(r, range / 4));

  const std::string distanceKernel = distanceKernelFor(options, info);
  gs::KernelRegistry kernels(context);
  gs::ComputeRecorder recorder(context, kernels);
  if (matcher.profile) recorder.setProfile(matcher.profile);
  gs::Transfer transfer(context);
  gs::GpuBuffer rowPartials(context, partialBytes, gs::BufferKind::Device, "match row partials");
  gs::GpuBuffer columnPartials(context, partialBytes, gs::BufferKind::Device, "match column partials");
  gs::GpuBuffer results(context, capacity * 4, gs::BufferKind::Device, "match results");
  gs::GpuBuffer lower, upper;
  int lowerHeld = -1, upperHeld = -1;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> order = pairs;
  const auto chunkPair = [&](const std::pair<std::uint32_t, std::uint32_t>& p) {
    const std::uint32_t a = slots[p.first].chunk, b = slots[p.second].chunk;
    return std::make_pair(std::min(a, b), std::max(a, b));
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto& x, const auto& y) { return chunkPair(x) < chunkPair(y); });

  database.begin();
  std::size_t done = 0, next = 0;
  Clock::time_point lastReport = Clock::now();
  std::vector<BatchEntry> entries;
  double batchProducts = options.batchProducts ? static_cast<double>(options.batchProducts) : kFirstBatchProducts;
  while (next < order.size()) {
    throwIfCancelled(matcher);
    const auto [low, high] = chunkPair(order[next]);
    loadChunk(context, transfer, lower, lowerHeld, static_cast<int>(low), chunks);
    if (high != low) loadChunk(context, transfer, upper, upperHeld, static_cast<int>(high), chunks);
    const gs::GpuBuffer& second = high == low ? lower : upper;

    entries.clear();
    std::uint64_t offset = 0;
    double products = 0.0;
    while (next < order.size()) {
      std::pair<std::uint32_t, std::uint32_t> pair = order[next];
      if (slots[pair.first].chunk != low) std::swap(pair.first, pair.second);
      if (chunkPair(pair) != std::make_pair(low, high)) break;
      const ImageSlot& a = slots[pair.first];
      const ImageSlot& b = slots[pair.second];
      const double product = static_cast<double>(a.rows) * b.rows;
      if (!entries.empty() && (products + product > batchProducts || offset + a.rows > capacity)) break;
      ++next;
      if (a.rows > 0 && b.rows > 0) {
        const TilesPush tiles{a.offset, b.offset, a.rows, b.rows, tilesOf(a.rows), tilesOf(b.rows)};
        recorder.dispatchGroups(distanceKernel, {lower, second, rowPartials, columnPartials}, &tiles,
                                sizeof tiles, tilesOf(b.rows), tilesOf(a.rows), 1);
        const MutualPush mutual{a.rows, tilesOf(a.rows), tilesOf(b.rows), options.maxRatio, options.maxAngle,
                                static_cast<std::uint32_t>(offset), options.crossCheck ? 1u : 0u};
        recorder.dispatch("sift_match_mutual", {rowPartials, columnPartials, results}, &mutual, sizeof mutual,
                          a.rows);
        entries.push_back({pair, static_cast<std::uint32_t>(offset), a.rows});
        offset += a.rows;
        products += product;
      } else {
        ++done;
      }
    }
    if (!entries.empty()) {
      const Clock::time_point submitted = Clock::now();
      recorder.submitAndWait();
      const double took = std::chrono::duration<double>(Clock::now() - submitted).count();
      result.submissions += 1;
      result.longestSubmission = std::max(result.longestSubmission, took);
      // No floor but one pair, which every batch takes: a floor would hold a slow device longer.
      if (took > 0.0 && options.batchProducts == 0) {
        batchProducts = std::min(products / took * kBatchSeconds, kProductsPerBatch);
      }
      const std::vector<std::uint32_t> found = gs::downloadUints(transfer, results, offset);
      for (const BatchEntry& entry : entries) {
        std::vector<std::uint32_t> matches;
        for (std::uint32_t i = 0; i < entry.rows; ++i) {
          const auto j = static_cast<std::int32_t>(found[entry.offset + i]);
          if (j >= 0) {
            matches.push_back(i);
            matches.push_back(static_cast<std::uint32_t>(j));
          }
        }
        const std::uint64_t count = matches.size() / 2;
        if (count > 0) {
          result.pairsWithMatches += 1;
          result.matches += count;
          if (count >= options.minMatches) result.toVerify.push_back(entry.pair);
          database.writeMatches(entry.pair.first, entry.pair.second, std::move(matches));
        }
        ++done;
      }
    }
    const Clock::time_point now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastReport).count() > kReportGap ||
        next >= order.size()) {
      if (progress) {
        progress("Matching on the GPU " + std::to_string(done) + "/" + std::to_string(order.size()),
                 static_cast<double>(done) / static_cast<double>(order.size()));
      }
      lastReport = now;
    }
  }
  database.commit();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (matcher.log) {
    const std::string note = chunks.size() < 2 ? std::string() : ", " + std::to_string(chunks.size()) + " chunks";
    char line[200];
    std::snprintf(line, sizeof line, "GPU matching: %zu pairs in %.1f s (%zu with matches, %zu matches%s)",
                  static_cast<std::size_t>(result.pairs), result.seconds,
                  static_cast<std::size_t>(result.pairsWithMatches), static_cast<std::size_t>(result.matches),
                  note.c_str());
    matcher.log->add(0, line);
  }
  return result;
}

}  // namespace vesk
