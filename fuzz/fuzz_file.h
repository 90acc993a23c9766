#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The readers take paths: each input is written to one file of this process, reused per run.
inline std::string fuzzInputFile(const uint8_t* data, size_t size, const char* suffix) {
  static const std::string path = "/tmp/vesk_fuzz_" + std::to_string(::getpid()) + suffix;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}
