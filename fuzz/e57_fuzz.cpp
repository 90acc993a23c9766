#include "scan/e57_file.h"
#include "fuzz/fuzz_support.h"

#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vesk::E57File file(fuzzInputFile(data, size, ".e57"));
    for (const auto& cloud : file.clouds) file.points(cloud);
    for (const auto& image : file.images) file.picture(image);
  } catch (const vesk::E57File::Failure&) {
  }
  return 0;
}

namespace {

// A file with the format's magic and nothing after it: the corpus grows from there.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.e57", std::string("ASTM-E57") + std::string(40, '\0'));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
