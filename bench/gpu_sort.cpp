// Sort throughput of 32-bit key/value pairs: the GPU radix sort against std::stable_sort on one
// core and a CPU LSD radix sort over all cores. Prints keys per second side by side, then where
// the GPU sort of the largest count spends its time (from timestamp queries, where the device
// has them).
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_profile.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/radix_sorter.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The value holds the pair's first position, which lets the checks below see whether equal keys
// kept their order.
struct Pair {
  std::uint32_t key;
  std::uint32_t value;
};

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// LSD radix sort with 8-bit digits: each thread counts and scatters its own slice, so the
// result is stable.
void parallelRadixSort(std::vector<Pair>& pairs, unsigned threads) {
  const std::size_t n = pairs.size();
  // Each pass scatters from pairs into this and then swaps them, so the result is in pairs after
  // every pass.
  std::vector<Pair> other(n);
  std::vector<std::array<std::size_t, 256>> counts(threads);
  // Neighbouring slices meet without gap or overlap even if n does not divide evenly: 10 pairs
  // over 4 threads give 0-2, 2-5, 5-7 and 7-10.
  auto slice = [&](unsigned t) {
    return std::pair<std::size_t, std::size_t>{n * t / threads, n * (t + 1) / threads};
  };
  // The lowest digit goes first. Later passes keep the order of equal digits, so after four passes
  // the whole key is in order.
  for (unsigned shift = 0; shift < 32; shift += 8) {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        counts[t].fill(0);
        const auto [begin, end] = slice(t);
        for (std::size_t i = begin; i < end; ++i) ++counts[t][(pairs[i].key >> shift) & 255];
      });
    for (auto& w : workers) w.join();
    // Turns counts into first places to write, by digit and, within a digit, by thread. If digit 0
    // occurs 2 times in thread 0 and 3 times in thread 1, they start at 0 and 2, and digit 1
    // starts at 5. This order keeps the sort stable.
    std::size_t total = 0;
    for (unsigned d = 0; d < 256; ++d)
      for (unsigned t = 0; t < threads; ++t) {
        const std::size_t c = counts[t][d];
        counts[t][d] = total;
        total += c;
      }
    workers.clear();
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        const auto [begin, end] = slice(t);
        // A reference, as each write moves the place on. No two threads own the same range of
        // places, so they write to other without locks.
        auto& start = counts[t];
        for (std::size_t i = begin; i < end; ++i) other[start[(pairs[i].key >> shift) & 255]++] = pairs[i];
      });
    for (auto& w : workers) w.join();
    pairs.swap(other);
  }
}

}  // namespace

int main() {
  using namespace vesk::gs;
  try {
    prepareVulkanLoader();
    VulkanContext& context = openVulkanContext();
    std::printf("GPU: %s\n", context.info().describe().c_str());
    // The standard lets hardware_concurrency return 0, which would make slice divide by zero.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::printf("%10s  %14s  %14s  %14s  %9s  %9s\n", "pairs", "GPU keys/s", "stable keys/s",
                "radix keys/s", "GPU/std", "GPU/radix");
    {
      // These and the buffers below live in an inner block, so they are destroyed before the
      // context is closed.
      KernelRegistry registry(context);
      Transfer transfer(context);
      ComputeRecorder recorder(context, registry);
      std::mt19937 random(1);
      for (std::uint32_t millions : {1u, 4u, 16u}) {
        const std::uint32_t n = millions * 1000000u;
        std::vector<Pair> pairs(n);
        std::vector<std::uint32_t> keys(n), values(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          pairs[i] = {static_cast<std::uint32_t>(random()), i};
          keys[i] = pairs[i].key;
          values[i] = i;
        }

        GpuBuffer keysA(context, n * 4ull, BufferKind::Device, "keys_a");
        GpuBuffer valuesA(context, n * 4ull, BufferKind::Device, "values_a");
        GpuBuffer keysB(context, n * 4ull, BufferKind::Device, "keys_b");
        GpuBuffer valuesB(context, n * 4ull, BufferKind::Device, "values_b");
        RadixSorter sorter(context);
        // Done before the clock starts, so the reservation is not timed.
        sorter.reserve(n);
        double gpu = 1e30;
        for (int run = 0; run < 3; ++run) {  // best of three; the first also creates pipelines
          // The previous run left the keys sorted, so each run needs the input again; the upload
          // is not timed.
          transfer.upload(keysA, keys.data(), n * 4ull);
          transfer.upload(valuesA, values.data(), n * 4ull);
          const auto start = Clock::now();
          sorter.sort(recorder, keysA, valuesA, keysB, valuesB, n, 32);
          // The clock is read only after this wait, so the time covers the work on the GPU and not
          // just its recording.
          recorder.submitAndWait();
          gpu = std::min(gpu, seconds(start));
        }
        GpuProfile profile;
        // A further sort, apart from the three timed ones, so that profiling cannot slow the
        // printed rate. If setProfile returns false, the profile stays empty and its loop below
        // prints nothing.
        if (millions == 16 && recorder.setProfile(&profile)) {
          transfer.upload(keysA, keys.data(), n * 4ull);
          transfer.upload(valuesA, values.data(), n * 4ull);
          sorter.sort(recorder, keysA, valuesA, keysB, valuesB, n, 32);
          recorder.submitAndWait();
          recorder.setProfile(nullptr);
        }
        std::vector<std::uint32_t> sorted(n);
        transfer.download(keysA, sorted.data(), n * 4ull);  // eight passes end in A
        if (!std::is_sorted(sorted.begin(), sorted.end())) throw std::runtime_error("GPU sort is wrong");

        // Copied before the clock starts; pairs stays unsorted for the radix sort.
        std::vector<Pair> copy = pairs;
        auto start = Clock::now();
        std::stable_sort(copy.begin(), copy.end(), [](const Pair& a, const Pair& b) { return a.key < b.key; });
        const double stable = seconds(start);

        std::vector<Pair> radix = pairs;
        start = Clock::now();
        parallelRadixSort(radix, threads);
        const double cpuRadix = seconds(start);
        // The stable sort is the reference. Comparing values as well as keys also catches equal
        // keys that changed order.
        for (std::uint32_t i = 0; i < n; ++i)
          if (radix[i].key != copy[i].key || radix[i].value != copy[i].value)
            throw std::runtime_error("CPU radix sort is wrong");

        // The ratios divide times over the same n, so above 1 the GPU is faster: 0.8 s against
        // 0.02 s gives 40.
        std::printf("%10u  %14.3g  %14.3g  %14.3g  %9.2f  %9.2f\n", n, n / gpu, n / stable,
                    n / cpuRadix, stable / gpu, cpuRadix / gpu);
        for (const GpuProfileEntry& e : profile.entries())
          std::printf("            %-14s %4llu calls %9.2f ms\n", e.label.c_str(),
                      static_cast<unsigned long long>(e.calls), e.ms);
      }
      std::printf("CPU radix sort threads: %u\n", threads);
    }
    // Reached after the inner block has released all that uses the context.
    closeVulkanContext();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
