/*
 * Measures elapsed seconds on a clock that never runs backwards, and counts the .jpg files
 * directly inside a folder.
 */
#pragma once

// Small helpers shared by the timed-main benchmarks.

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace vesk::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

inline std::size_t jpegCount(const std::filesystem::path& folder) {
  std::size_t n = 0;
  // The match is exact, so .JPG and .jpeg are left out; a missing folder throws.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    n += entry.path().extension() == ".jpg";
  return n;
}

}  // namespace vesk::bench
