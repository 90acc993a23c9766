/*
 * Spreads the indexes over threads that each draw the next one from a shared atomic counter until
 * it reaches count, then joins them.
 */
#include "core/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vesk {

unsigned parallelForThreads(std::uint64_t count) {
  const std::uint64_t hardware = std::thread::hardware_concurrency();  // may be 0
  // Three items on eight hardware threads give 3; a count or hardware value of 0 gives 1.
  return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min(count, hardware)));
}

void parallelFor(std::uint64_t count, const std::function<void(std::uint64_t)>& work) {
  std::atomic<std::uint64_t> next{0};
  const unsigned threadCount = parallelForThreads(count);
  std::vector<std::jthread> threads;
  threads.reserve(threadCount);
  for (unsigned t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    });
  }
  for (std::jthread& thread : threads) thread.join();
}

}  // namespace vesk
