// A COLMAP binary model: cameras.bin, images.bin and points3D.bin, each its share of the input as
// the first two little-endian 32-bit lengths say.
#include "files/colmap_binary.h"
#include "files/colmap_model.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <stdexcept>

namespace {

// Writes a small model through the real writers, then packs its three files into one seed in the
// layout the target unpacks: the lengths of cameras.bin and images.bin, then the three bodies.
// points3D.bin needs no length, as it takes what is left.
void writeSeeds(const std::filesystem::path& folder) {
  const std::filesystem::path model = folder / "model";
  std::filesystem::create_directories(model);
  vesk::gs::colmap::CameraModel camera;
  camera.id = 1;
  camera.modelId = 4;
  camera.width = 64;
  camera.height = 48;
  camera.params = {50, 50, 32, 24, 0.01, 0, 0, 0};
  vesk::model::writeCameras((model / "cameras.bin").string(), {{1, camera}});
  vesk::model::Image image;
  image.id = 1;
  image.name = "a.png";
  image.cameraId = 1;
  // The first observation names 3D point 1, whose track below points back to image 1, observation
  // 0; -1 marks an observation without a 3D point.
  image.points2D = {{10, 20, 1}, {30, 40, -1}};
  vesk::model::writeImages((model / "images.bin").string(), {image});
  vesk::model::writePoints((model / "points3D.bin").string(), {{1, {0.5, 0.25, 3}, {9, 8, 7}, 0.1, {{1, 0}}}});
  std::string seed;
  std::string parts[3];
  const char* names[3] = {"cameras.bin", "images.bin", "points3D.bin"};
  for (int i = 0; i < 3; ++i) {
    std::ifstream in(model / names[i], std::ios::binary);
    parts[i].assign(std::istreambuf_iterator<char>(in), {});
  }
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t length = static_cast<std::uint32_t>(parts[i].size());
    // Copies the integer as it lies in memory, which gives the little-endian form only on a
    // little-endian host.
    seed.append(reinterpret_cast<const char*>(&length), 4);
  }
  seed += parts[0] + parts[1] + parts[2];
  // Leaves model.bin as the only thing this writer adds to the seed folder.
  std::filesystem::remove_all(model);
  vesk::fuzz::writeFile(folder / "model.bin", seed);
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The two lengths take 8 bytes; a shorter input would make the memcpy read past its end.
  if (size < 8) return 0;
  std::uint32_t lengths[2];
  std::memcpy(lengths, data, 8);
  std::size_t at = 8;
  const std::filesystem::path folder = vesk::fuzz::scratch() / "binary";
  std::filesystem::create_directories(folder);
  const char* names[3] = {"cameras.bin", "images.bin", "points3D.bin"};
  for (int i = 0; i < 3; ++i) {
    // The lengths are arbitrary, so each is cut to what remains, and at never passes size. With 20
    // bytes and lengths 5 and 100, cameras.bin gets 5, images.bin the remaining 7, and
    // points3D.bin none.
    const std::size_t take = i < 2 ? std::min<std::size_t>(lengths[i], size - at) : size - at;
    vesk::fuzz::writeFile(folder / names[i], data + at, take);
    at += take;
  }
  try {
    vesk::gs::colmap::readReconstruction(folder.string(), true);
  } catch (const std::exception&) {
  }
  // Has its own try so that the points are read even when the reconstruction was refused.
  try {
    vesk::model::readPoints((folder / "points3D.bin").string());
  } catch (const std::exception&) {
  }
  return 0;
}
