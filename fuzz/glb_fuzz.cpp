// Binary glTF: the recorded look and the re-grade of the texture, written back as a new file.
#include "files/gltf_look.h"
#include "files/image_io.h"
#include "files/look_files.h"
#include "fuzz/fuzz_support.h"
#include "platform/error.h"

#include <cstring>

namespace {

// Appends the bytes as they lie in memory; glTF wants little-endian, so the seeds need a
// little-endian host.
void putU32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

void writeSeeds(const std::filesystem::path& folder) {
  vesk::gs::RGB8Image texture;
  texture.width = 4;
  texture.height = 4;
  texture.pixels.assign(4 * 4 * 3, 120);
  const std::vector<std::uint8_t> jpeg = vesk::gs::encodeJpeg(texture, 90);
  // 3 positions × 3 floats × 4 bytes = 36, which is also where the JPEG starts and what the second
  // buffer view gives as its offset.
  std::string binary(36, '\0');  // three float positions
  binary.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  while (binary.size() % 4) binary.push_back('\0');
  // Comes after the padding, because byteLength must count it. The JPEG's own view keeps the
  // unpadded size.
  nlohmann::json doc = {
      {"asset", {{"version", "2.0"}}},
      {"buffers", {{{"byteLength", binary.size()}}}},
      {"bufferViews", {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}},
                       {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", jpeg.size()}}}},
      {"images", {{{"bufferView", 1}, {"mimeType", "image/jpeg"}}}},
      {"extras", {{"quillaneLook", vesk::lookToJson(vesk::gs::SceneLook::exposure(0.5f))}}}};
  // Chunks must end on a multiple of 4 bytes; JSON is filled up with spaces, which a parser
  // ignores, and the binary chunk with zeros.
  std::string json = doc.dump();
  while (json.size() % 4) json.push_back(' ');
  std::string file;
  putU32(file, 0x46546C67);
  putU32(file, 2);
  // The total counts a 12-byte file header and two 8-byte chunk headers: with 400 bytes of JSON
  // and 700 of binary it is 1128.
  putU32(file, static_cast<std::uint32_t>(28 + json.size() + binary.size()));
  putU32(file, static_cast<std::uint32_t>(json.size()));
  putU32(file, 0x4E4F534A);
  file += json;
  putU32(file, static_cast<std::uint32_t>(binary.size()));
  putU32(file, 0x004E4942);
  file += binary;
  vesk::fuzz::writeFile(folder / "made.glb", file);
  // And the same scene as the re-grade writes it.
  std::filesystem::copy_file(folder / "made.glb", folder / "regraded.glb");
  // The re-grade replaces the file it is given, so it works on a copy and made.glb stays as built.
  vesk::regradeGlb((folder / "regraded.glb").string(), vesk::gs::SceneLook::contrast(0.3f));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vesk::fuzz::inputFile(data, size, "scene.glb");
  // Runs first, while the file still holds the input, since the re-grade writes to the same path.
  // It is outside the try, so it may not throw.
  vesk::readGlbLook(path);
  try {
    vesk::regradeGlb(path, vesk::gs::SceneLook::exposure(1.0f));
  } catch (const vesk::Error&) {
  }
  return 0;
}
