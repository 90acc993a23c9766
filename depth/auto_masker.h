#pragma once

#include "files/image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// Finds people with the person segmentation model (tools/depth/deeplabv3_mobilenet_v3_person.onnx)
// on ONNX Runtime. Optional everywhere: callers that cannot open it mask only what stays still.
// One thread at a time.
class AutoMasker {
 public:
  // Throws "The person segmentation model is missing (tools\depth).",
  // "Automatic masks cannot run: ..." or "Automatic masks: <ONNX Runtime text>".
  static AutoMasker open();

  AutoMasker(AutoMasker&&) noexcept;
  AutoMasker& operator=(AutoMasker&&) noexcept;
  ~AutoMasker();

  // A byte mask of the picture's size, 1 = person (grown by a margin); nothing when the picture
  // is empty or no one is found. A run that fails on the GPU moves the masker to the CPU for good.
  std::optional<std::vector<std::uint8_t>> maskImage(const gs::RGB8Image& picture) const;
  bool usesGpu() const;

 private:
  struct State;
  explicit AutoMasker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The masker on the heap.
std::unique_ptr<AutoMasker> makeMaskModel();

}  // namespace vesk
