#pragma once

#include <cstdint>
#include <functional>

namespace vesk {

// Runs work(i) for every i below count on min(count, hardware threads) threads (at least one),
// handing indexes out one at a time; returns when all have finished. work must not throw and
// must be safe to call concurrently for different indexes.
void parallelFor(std::uint64_t count, const std::function<void(std::uint64_t)>& work);

// How many threads parallelFor starts for a count.
unsigned parallelForThreads(std::uint64_t count);

}  // namespace vesk
