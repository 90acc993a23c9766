#pragma once

// What every fuzz target shares: a scratch folder of its own, input bytes written to a file for
// readers that take paths, and the seed corpus written by our own writers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace vesk::fuzz {

// Made on first use, with a name no other process has, under TMPDIR (or /tmp); removed when
// the process ends normally. A target that stops on a finding may leave it, which is why the
// ctest run points TMPDIR into the target's own work folder.
inline const std::filesystem::path& scratch() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "vesk_fuzz_XXXXXX").string();
      if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
      }
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

inline void writeFile(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  writeFile(path, text.data(), text.size());
}

// The input as a file in the scratch folder.
inline std::string inputFile(const std::uint8_t* data, std::size_t size, const char* name) {
  const std::filesystem::path path = scratch() / name;
  writeFile(path, data, size);
  return path.string();
}

// With VESK_FUZZ_SEEDS set, writes the seeds into that folder and ends the process.
inline int initialize(void (*writeSeeds)(const std::filesystem::path& folder)) {
  if (const char* folder = std::getenv("VESK_FUZZ_SEEDS")) {
    std::filesystem::create_directories(folder);
    writeSeeds(folder);
    std::exit(0);
  }
  return 0;
}

}  // namespace vesk::fuzz

#define VESK_FUZZ_SEEDS(writer) \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { return vesk::fuzz::initialize(writer); }
