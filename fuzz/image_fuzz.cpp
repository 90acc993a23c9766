// Pictures as every reader of ours asks for them: PNG and BMP through stb, JPEG through libjpeg-turbo.
#include "files/image_io.h"
#include "fuzz/fuzz_support.h"

#include <stb_image_write.h>

namespace {

void writeSeeds(const std::filesystem::path& folder) {
  vesk::gs::RGB8Image image;
  image.width = 7;
  image.height = 5;
  // The cast wraps at 256, so i = 37 gives 259 and is stored as 3.
  for (int i = 0; i < 7 * 5 * 3; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 7));
  vesk::gs::writePng((folder / "rgb.png").string(), image);
  vesk::gs::writeJpeg((folder / "rgb.jpg").string(), image, 90);
  vesk::gs::Gray16Image depth;
  depth.width = 3;
  depth.height = 2;
  // Covers both ends of the 16-bit range, and 1000, which does not fit in 8 bits.
  depth.samples = {0, 1000, 65535, 7, 8, 9};
  vesk::gs::writePng16((folder / "depth.png").string(), depth);
  stbi_write_bmp((folder / "rgb.bmp").string().c_str(), 7, 5, 3, image.pixels.data());
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The cap of 2^30 keeps the conversion to int from turning negative.
  vesk::gs::decodeImage(data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
  // The name has no extension, so a reader can go only by the bytes. No call here is in a try:
  // each must refuse without throwing.
  const std::string path = vesk::fuzz::inputFile(data, size, "picture");
  vesk::gs::readImage(path, true);
  vesk::gs::readGray8(path);
  vesk::gs::readGray16(path);
  int width = 0, height = 0;
  vesk::gs::imageSize(path, width, height);
  vesk::gs::imageRefusalText(path);
  return 0;
}
