#include "scan/las_file.h"

#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vesk::LASFile file(fuzzInputFile(data, size, ".las"));
    file.points();
  } catch (const vesk::LASFile::Failure&) {
  }
  return 0;
}
