#include "scan/e57_file.h"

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
