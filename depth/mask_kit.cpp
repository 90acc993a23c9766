#include "depth/mask_kit.h"

#include "core/text.h"
#include "files/image_io.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vesk {

namespace {

bool isRegularFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(path), ignored);
}

}  // namespace

std::unique_ptr<AutoMasker> AutoMasker::open() {
  // The folder as this platform writes it: "tools/depth" here.
  throw std::runtime_error("Automatic masks cannot run: The person segmentation model is missing (" +
                           (std::filesystem::path("tools") / "depth").string() + ").");
}

std::int32_t maskOperator(const std::vector<std::vector<std::string>>&, const std::string&,
                          const std::string&, bool, const AutoMasker*,
                          const std::function<void(const std::string&, double)>&,
                          const CancelCheck& cancelled, bool, double) {
  if (cancelled && cancelled()) throw Error("Cancelled");
  throw MaskingUnavailable(
      "Finding what moves with the camera is not available yet in this build; the frames "
      "keep no automatic masks.");
}

std::optional<std::vector<std::uint8_t>> readMask(const std::string& path, int width, int height) {
  if (width <= 0 || height <= 0 || !isRegularFile(path)) return std::nullopt;
  const std::optional<gs::Gray8Image> image = gs::readGray8(path);
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height);
  // Nearest sample: a mask stays two-valued at any size.
  for (int y = 0; y < height; ++y) {
    const int sy = std::min(image->height - 1,
                            static_cast<int>((y + 0.5) * image->height / height));
    for (int x = 0; x < width; ++x) {
      const int sx = std::min(image->width - 1, static_cast<int>((x + 0.5) * image->width / width));
      const std::uint8_t value = image->pixels[static_cast<std::size_t>(sy) * image->width + sx];
      mask[static_cast<std::size_t>(y) * width + x] = value < 128 ? 1 : 0;
    }
  }
  return mask;
}

void writeMask(const std::vector<std::uint8_t>& mask, int width, int height,
               const std::string& path) {
  gs::Gray8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(mask.size());
  std::transform(mask.begin(), mask.end(), image.pixels.begin(),
                 [](std::uint8_t byte) -> std::uint8_t { return byte == 0 ? 255 : 0; });
  bool written = false;
  try {
    std::error_code ignored;
    std::filesystem::create_directories(pathFromUtf8(path).parent_path(), ignored);
    written = gs::writePngGray8(path, image);
  } catch (const std::system_error&) {
  }
  if (!written) throw Error("Could not write the mask " + path);
}

std::string viewTagOf(const std::string& fileName) {
  const std::string stem = stripExtension(fileNameOf(fileName));
  const std::size_t underscore = stem.rfind('_');
  if (underscore == std::string::npos) return {};
  const std::string tag = stem.substr(underscore + 1);
  if (tag.rfind("v", 0) == 0 || tag.rfind("lens", 0) == 0) return tag;
  return {};
}

}  // namespace vesk
