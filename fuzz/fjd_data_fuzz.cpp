#include "scan/fjd_capture_data.h"

#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const vesk::FJDCapture::Data read = vesk::FJDCapture::readData(fuzzInputFile(data, size, ".fjdata"));
    read.poseAt(read.trajectory.front().time + 0.5);
  } catch (const vesk::FJDCapture::Failure&) {
  }
  return 0;
}
