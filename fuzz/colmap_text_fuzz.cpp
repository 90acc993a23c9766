// A COLMAP text model: cameras.txt, images.txt and points3D.txt, cut from one input at "\n@\n".
#include "files/colmap_model.h"
#include "fuzz/fuzz_support.h"

#include <stdexcept>

namespace {

const char* const kFiles[] = {"cameras.txt", "images.txt", "points3D.txt"};
// The seed and the target both use this separator, so changing it also changes how an existing
// corpus is split.
const std::string kCut = "\n@\n";

// Besides plain rows it holds an image whose observation line is empty and a point with nan and
// inf coordinates.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(
      folder / "model.txt",
      "# Camera list\n1 PINHOLE 64 48 50 50 32 24\n2 SIMPLE_RADIAL 40 30 35 20 15 0.05\n" + kCut +
          "# Image list\n1 1 0 0 0 0 0 0 1 a.png\n10 20 -1\n2 0.9 0.1 0.3 0.2 0.5 -1 2 2 b.png\n\n" + kCut +
          "# 3D point list\n1 0.5 0.25 3 9 8 7 0.1 1 0\n2 nan 1 inf 1 2 3 0.5\n");
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path folder = vesk::fuzz::scratch() / "text";
  std::filesystem::create_directories(folder);
  std::size_t begin = 0;
  for (const char* name : kFiles) {
    // Without a separator this file takes the rest and the later ones are empty: "A\n@\nB" gives
    // "A", "B" and "".
    const std::size_t cut = std::min(text.find(kCut, begin), text.size());
    vesk::fuzz::writeFile(folder / name, text.substr(begin, cut - begin));
    // The clamp keeps begin within the text; substr throws for a start beyond the end, and this
    // loop is outside the try.
    begin = std::min(cut + kCut.size(), text.size());
  }
  try {
    vesk::gs::colmap::readReconstruction(folder.string(), true);
  } catch (const std::exception&) {
  }
  return 0;
}
