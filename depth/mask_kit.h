#pragma once

#include "platform/error.h"
#include "core/progress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The mask kit of the depth work as the frame stages use it: the person model, the mask
// computation, mask files and view tags. The model and the computation are not part of this
// build yet; their entry points say so.
namespace vesk {

// The person segmentation model.
class AutoMasker {
 public:
  // Throws std::runtime_error when the model cannot be opened.
  static std::unique_ptr<AutoMasker> open();
  virtual ~AutoMasker() = default;

 protected:
  AutoMasker() = default;
};

// The mask computation itself is not part of this build.
class MaskingUnavailable : public Error {
 public:
  using Error::Error;
};

// Writes one PNG mask per frame of the sequences (image names relative to imageFolder) into
// maskFolder, named by the frame without its extension; returns the frames that got a mask.
// Throws "Cancelled" when the check says so, MaskingUnavailable in this build.
std::int32_t maskOperator(const std::vector<std::vector<std::string>>& sequences,
                          const std::string& imageFolder, const std::string& maskFolder,
                          bool everyPerson, const AutoMasker* personModel,
                          const std::function<void(const std::string&, double)>& progress,
                          const CancelCheck& cancelled, bool stillRegions,
                          double operatorShare);

// A byte mask (non-zero: leave the pixel out) from a mask PNG (dark: leave out), resized to
// width × height; nothing unless the path is a regular file that reads as an image.
std::optional<std::vector<std::uint8_t>> readMask(const std::string& path, int width, int height);
// Writes a byte mask as a grey PNG (255 where the byte is 0, else 0), creating its folder.
// Throws Error "Could not write the mask " + path.
void writeMask(const std::vector<std::uint8_t>& mask, int width, int height,
               const std::string& path);

// The part after the last "_" of the name without extension when it begins with "v" or "lens"
// (v03, vup, lens1); empty otherwise.
std::string viewTagOf(const std::string& fileName);

}  // namespace vesk
