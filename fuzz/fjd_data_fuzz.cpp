#include "scan/fjd_capture_data.h"
#include "fuzz/fuzz_support.h"

#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const vesk::FJDCapture::Data read = vesk::FJDCapture::readData(fuzzInputFile(data, size, ".fjdata"));
    read.poseAt(read.trajectory.front().time + 0.5);
  } catch (const vesk::FJDCapture::Failure&) {
  }
  return 0;
}

namespace {

// A file with the format's magic and nothing after it: the corpus grows from there.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.fjdata", std::string(64, '\0'));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
