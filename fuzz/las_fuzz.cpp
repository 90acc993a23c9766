#include "scan/las_file.h"
#include "fuzz/fuzz_support.h"

#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vesk::LASFile file(fuzzInputFile(data, size, ".las"));
    file.points();
  } catch (const vesk::LASFile::Failure&) {
  }
  return 0;
}

namespace {

// A file with the format's magic and nothing after it: the corpus grows from there.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.las", std::string("LASF") + std::string(371, '\0'));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
