/*
 * Checks that parallelFor() runs each index once, on worker threads and not on the caller's, and
 * that parallelForThreads() predicts the thread limit.
 */
#include "core/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(ParallelFor, RunsEveryItemExactlyOnceOnAtMostOneThreadPerItem) {
  // hardware_concurrency() may return 0 when the number is unknown.
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  for (std::uint64_t count : {0ull, 1ull, 5ull, 1000ull}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    parallelFor(count, [&](std::uint64_t i) {
      runs[i].fetch_add(1);
      // The counters are atomic, but the set is not safe for concurrent inserts.
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    // Relies on parallelFor() returning only after the last item has finished.
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(threads.size(), std::max<std::uint64_t>(1, std::min<std::uint64_t>(count, hardware)));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);  // the caller only waits
    // With 8 hardware threads, 5 items give 5, 1000 give 8, and 0 items still give 1.
    EXPECT_EQ(parallelForThreads(count), std::max<std::uint64_t>(1, std::min<std::uint64_t>(count, hardware)));
  }
}

}  // namespace
}  // namespace vesk
