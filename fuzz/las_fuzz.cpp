#include "scan/las_file.h"
#include "fuzz/fuzz_support.h"

#include "fuzz/fuzz_file.h"
#include "selfcheck/scanner_capture_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vesk::LASFile file(fuzzInputFile(data, size, ".las"));
    file.points();
  } catch (const vesk::LASFile::Failure&) {
  }
  return 0;
}

namespace {

// Clouds as our writer makes them: each header size (1.2 and 1.4), formats without and with
// colour, and the compressed flag LAZ sets.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.las", std::string("LASF") + std::string(371, '\0'));
  const std::vector<vesk::TestLasPoint> points = {{10, 20, 0, 0, 0, 0}, {11.5, 19, 2, 65535, 256, 0}, {9, 21.25, -1, 0, 0, 65535}};
  struct Seed { const char* name; std::uint8_t minor, format, flags; };
  for (const Seed& s : {Seed{"v12-f0.las", 2, 0, 0}, Seed{"v12-f2.las", 2, 2, 0}, Seed{"v13-f3.las", 3, 3, 0},
                        Seed{"v14-f7.las", 4, 7, 0}, Seed{"v14-f10.las", 4, 10, 0}, Seed{"laz.las", 2, 3, 0x80}})
    vesk::fuzz::writeFile(folder / s.name, vesk::makeTestLas(points, s.minor, s.format, s.flags));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
