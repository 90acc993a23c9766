// scan.json: the record of a prepared scan, read from a frames folder and written back.
#include "fuzz/fuzz_support.h"
#include "scan/scan_record.h"

#include <exception>

namespace {

// The first record is a scan with two views from one panorama and an up vector; the second adds a
// capture block with its data file, video, frame rate and frame time.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::ScanRecord record;
  record.source = "/scans/site.e57";
  record.cloud = 1;
  record.size = 1024;
  record.focal = 512.0;
  // The four-number groups have length 1: for this view, 0.5 squared four times adds up to 1.
  record.views = {{"s01/v001.jpg", "pano 1", {0.5, 0.5, 0.5, 0.5}, {1.0, -2.0, 0.25}},
                  {"s01/v002.jpg", "pano 1", {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}};
  record.up = std::array<double, 3>{0.0, -1.0, 0.0};
  record.write((folder / "scan.json").string());
  vesk::ScanRecord capture;
  capture.source = "/scans/Scan1.las";
  capture.size = 960;
  capture.focal = 480.0;
  capture.views = {{"f00001.jpg", "", {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}}};
  capture.capture = vesk::ScanRecord::Capture{"/scans/Scan1.fjdata", "/scans/VID_1.insv", 29.97, {{"f00001.jpg", 1.5}}};
  capture.write((folder / "capture.json").string());
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path frames = vesk::fuzz::scratch() / "frames";
  std::filesystem::create_directories(frames);
  // The bytes go to the path scanRecordPath names, so that readScanRecords finds them in the
  // folder.
  vesk::fuzz::writeFile(vesk::scanRecordPath(frames.string(), ""), data, size);
  for (const vesk::ScanRecord& record : vesk::readScanRecords(frames.string())) {
    // The try sits inside the loop, so a record that cannot be written does not keep the others
    // from being tried. Each successful write replaces back.json.
    try {
      record.write((vesk::fuzz::scratch() / "back.json").string());
    } catch (const std::exception&) {  // a sentence naming the file
    }
  }
  return 0;
}
