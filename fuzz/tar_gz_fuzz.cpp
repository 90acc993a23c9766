#include "scan/tar_gz.h"
#include "fuzz/fuzz_support.h"

#include "fuzz/fuzz_file.h"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string destination = "/tmp/vesk_fuzz_unpacked_" + std::to_string(::getpid());
  try {
    // Nothing is written: the filter refuses every name, so only the decoding is exercised.
    vesk::TarGz::extract(fuzzInputFile(data, size, ".tgz"), destination, [](const std::string&) { return false; });
  } catch (const vesk::FJDCapture::Failure&) {
  }
  vesk::TarGz::inflate(std::vector<std::uint8_t>(data, data + size), [](const std::uint8_t*, std::size_t) { return true; });
  return 0;
}

namespace {

// A file with the format's magic and nothing after it: the corpus grows from there.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.tgz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
