/*
 * Reads arbitrary bytes as an FJD data file and then asks for a pose, so that both the parsing and
 * the interpolation over the parsed trajectory are exercised. The seeds come from the fixture
 * writers, which return or extend strings that are then saved as files.
 */
#include "scan/fjd_capture_data.h"
#include "fuzz/fuzz_support.h"

#include "fuzz/fuzz_file.h"
#include "selfcheck/scanner_capture_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const vesk::FJDCapture::Data read = vesk::FJDCapture::readData(fuzzInputFile(data, size, ".fjdata"));
    // Half a second past the first sample can fall between two samples or beyond the last. front()
    // needs at least one sample, so readData must never return an empty trajectory.
    read.poseAt(read.trajectory.front().time + 0.5);
  } catch (const vesk::FJDCapture::Failure&) {
  }
  return 0;
}

namespace {

// Data files as our writer makes them: a trajectory with its metadata and video, one stored
// out of order with a zero quaternion, and records repeated and unknown.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.fjdata", std::string(64, '\0'));
  vesk::fuzz::writeFile(folder / "walk.fjdata",
                        vesk::makeTestFjdData(12.5, 1000, {{0, 0, 0, 0}, {0.5, 1, 0, 0, {0.7, 0, 0, 0.7}}, {1, 2, 1, 0}},
                                              "VID_20250101_000000_00_001.insv"));
  vesk::fuzz::writeFile(folder / "unsorted.fjdata",
                        vesk::makeTestFjdData(0.25, 5, {{2, 0, 0, 1, {0, 0, 0, 0}}, {1, 1, 1, 1}, {3, 0, 2, 0}}, "v.insv"));
  std::string records;
  // Mixes good rows with blank space before the first value, a row with two extra columns and one
  // with letters for numbers. A second record of the same number follows further down with its own
  // start value and rows.
  vesk::appendFjdRecord(records, 10, std::nullopt, "  \n 100.5\n0 1 2 3 1 0 0 0\n1 1 2 3 1 0 0 0 9 9\na b 1 2\n");
  vesk::appendFjdRecord(records, 6, 7,
                        "product_type: \"p2\"\nversion: Scan1.3.1\ninsta_pano:\n  timestamp_ms:\n    - 750\n    - \"x\"\n"
                        "  video_list:\n    - \"/DCIM/Camera01/VID_1.insv\"\n");
  vesk::appendFjdRecord(records, 99, std::nullopt, std::string(40, '\x7f'));
  vesk::appendFjdRecord(records, 10, std::nullopt, "7\n0 0 0 0 1 0 0 0\n2 4 0 0 0 0 0 1\n");
  vesk::fuzz::writeFile(folder / "records.fjdata", records);
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
