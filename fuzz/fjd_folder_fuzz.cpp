// FJD capture detection: a folder whose file names are the input's lines, and those names as
// paths to classify.
#include "core/fjd_capture.h"
#include "fuzz/fuzz_support.h"
#include "scan/fjd_capture_files.h"

#include <exception>
#include <string_view>
#include <vector>

namespace {

void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "archive", "Scan1.las.tgz\nVID_20240101_120000_00_001.insv\n.hidden.fjdata\n");
  vesk::fuzz::writeFile(folder / "loose", "Scan2.LAS\nScan2.fjdata\nScan2.trajectory.las\nnotes.txt\n");
  vesk::fuzz::writeFile(folder / "raw", "Scan3.fjd\nScan3.imu\nScan3.bag\n");
}

// Names a folder can hold: no separators, no NUL, not "." or "..", and not too long.
std::vector<std::string> names(std::string_view text) {
  std::vector<std::string> result;
  while (!text.empty() && result.size() < 16) {
    const std::size_t end = text.find('\n');
    std::string name(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      continue;
    result.push_back(std::move(name));
  }
  return result;
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A new folder each run: what describe learns of a path is kept for the process.
  static unsigned run = 0;
  const std::filesystem::path folder = vesk::fuzz::scratch() / ("capture" + std::to_string(run++));
  std::filesystem::create_directories(folder);
  for (const std::string& name : names(std::string_view(reinterpret_cast<const char*>(data), size)))
    vesk::fuzz::writeFile(folder / name, "");
  try {
    const std::string where = folder.string();
    (void)vesk::FJDCapture::findInFolder(where);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string path = entry.path().string();
      (void)vesk::FJDCapture::isCaptureFile(path);
      (void)vesk::FJDCapture::isRawData(path);
      (void)vesk::FJDCapture::siblingPath(path, "fjdata");
      (void)vesk::FJDCapture::findVideo(entry.path().filename().string(), where);
      (void)vesk::FJDCapture::describe(path);
    }
  } catch (const std::exception&) {  // a name that is not UTF-8 cannot become a path
  }
  std::filesystem::remove_all(folder);
  return 0;
}
