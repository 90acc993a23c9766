#pragma once

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The readers take paths: each input is written to one file in the process's scratch folder,
// reused per run.
inline std::string fuzzInputFile(const uint8_t* data, size_t size, const char* suffix) {
  return vesk::fuzz::inputFile(data, size, (std::string("input") + suffix).c_str());
}
