#pragma once

#include "depth/depth_map.h"
#include "files/image.h"

#include <memory>
#include <optional>
#include <string>

namespace vesk::depth {

// The monocular depth-and-normal model (tools/depth/moge2_vits_normal.onnx) on ONNX Runtime.
// Runs on the GPU when it can and moves itself to the CPU, once and for good, when the GPU
// misbehaves, leaving a notice for the caller. One thread at a time.
class DepthModel {
 public:
  // Throws "The depth model is missing (tools\depth).", "Depmap cannot run: ..." or
  // "Depmap: <ONNX Runtime text>", or "The Depmap model has no '<name>' output.".
  static DepthModel open();
  // The model file exists and ONNX Runtime loaded; creates nothing.
  static bool available();
  // The model file's path when it is a regular file; empty otherwise.
  static std::string modelPath();

  DepthModel(DepthModel&&) noexcept;
  DepthModel& operator=(DepthModel&&) noexcept;
  ~DepthModel();

  // "GPU (DirectML)" or "CPU".
  std::string deviceName() const;
  DepthEstimate estimate(const gs::RGB8Image& picture);
  // Throws "Could not read <file name> for depth." for a file that is not a picture.
  DepthEstimate estimateFile(const std::string& path);
  DepthMap depthMapFile(const std::string& path, std::optional<double> knownFocal);
  // The notice left by a move to the CPU, once; empty when there is none.
  std::string takeNotice();

 private:
  struct State;
  explicit DepthModel(std::unique_ptr<State> state);
  void openSession(bool wantGpu);
  void run(float* input, std::vector<float>& points, std::vector<float>& normal,
           std::vector<float>& mask);
  std::unique_ptr<State> state_;
};

// A model on the heap, for callers that make it only when first needed.
std::unique_ptr<DepthModel> makeDepthModel();

}  // namespace vesk::depth
