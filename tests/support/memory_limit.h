#pragma once

// For death-test children that must show a call stays small: caps the process's further heap
// growth, so an allocation of gigabytes fails at once (std::bad_alloc) instead of taking the
// machine's memory.

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vesk {

inline void limitHeapGrowth(std::uint64_t bytes) {
  std::ifstream status("/proc/self/status");
  std::uint64_t dataKb = 0;
  for (std::string word; status >> word;)
    if (word == "VmData:") status >> dataKb;
  const rlimit limit{dataKb * 1024 + bytes, dataKb * 1024 + bytes};
  ::setrlimit(RLIMIT_DATA, &limit);
}

}  // namespace vesk
