// Splat and point PLY files: readSplatPly and the look and sky comments of their header.
#include "files/look_files.h"
#include "files/splat_file.h"
#include "fuzz/fuzz_support.h"
#include "platform/error.h"

#include <random>

namespace {

// Writes two splat files with a look comment in the header, one without and one with higher
// harmonics, and an ASCII point file that has positions and colours but no splat properties.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::gs::SplatParams params;
  for (const int degree : {0, 3}) {
    params.shDegree = degree;
    params.resize(3);
    // The generator starts from 1 for degree 0 and from 4 for degree 3, so the seed values do not
    // depend on the clock or the machine's entropy.
    std::mt19937 rng(degree + 1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (auto& group : params.groups)
      for (float& v : group) v = value(rng);
    vesk::gs::writeSplatPly((folder / ("degree" + std::to_string(degree) + ".ply")).string(), params,
                            vesk::gs::lookComments(vesk::gs::SceneLook::exposure(0.5f)));
  }
  vesk::fuzz::writeFile(folder / "points.ply",
                        "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                        "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                        "end_header\n0 0 1 255 0 0\n1 2 3 0 255 0\n");
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vesk::fuzz::inputFile(data, size, "scene.ply");
  try {
    // A vesk::Error is an accepted answer to a malformed file. Another exception type escapes and
    // ends the run.
    vesk::gs::readSplatPly(path);
  } catch (const vesk::Error&) {
  }
  // This call stands outside the try, so it runs on files readSplatPly refused too, and an
  // exception from it ends the run.
  vesk::gs::readPlyLook(path);
  return 0;
}
