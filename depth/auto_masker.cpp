/*
 * Turns a picture into a person mask by running a segmentation network on a square canvas and
 * reading its answer back at the picture's own size. open finds the model and creates the session;
 * maskImage shrinks and centres the picture, runs the model, maps every pixel to its canvas cell,
 * thresholds it and widens the result. The session and its tensor names live in State and are
 * replaced together when a GPU run fails. maskImage is const yet can change that state, so calls
 * on one masker must not overlap.
 */
#include "depth/auto_masker.h"

#include "core/text.h"
#include "depth/mask_kit.h"
#include "depth/ort_library.h"
#include "files/image_resize.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vesk {

namespace {

constexpr int kSide = 512;
constexpr std::size_t kPlane = static_cast<std::size_t>(kSide) * kSide;
constexpr const char* kName = "Automatic masks";

// An empty string stands for a missing model, which open turns into its exception.
std::string personModelPath() {
  const std::string path = utf8FromPath(pathFromUtf8(depth::toolsDir()) / "depth" /
                                        "deeplabv3_mobilenet_v3_person.onnx");
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(path), ignored) ? path : std::string();
}

}  // namespace

struct AutoMasker::State {
  depth::OrtModelHandles handles;
  std::string modelPath;
  std::string inputName;
  std::string outputName;

  // Needs modelPath to be set. The tensor names are read again with each session, so they belong
  // to the one that run will use.
  void openSession(bool wantGpu) {
    handles.openSession(modelPath, wantGpu, kName);
    inputName = depth::sessionInputName(handles.api, handles.session, 0, kName);
    outputName = depth::sessionOutputName(handles.api, handles.session, 0, kName);
  }

  // Expects three planes of 512 × 512 floats and returns the first plane of the first output.
  std::vector<float> run(float* input) const {
    if (handles.usesGpu) depth::beforeGpuRun();
    std::vector<OrtValue*> outputs =
        handles.run(input, 3 * kPlane, {1, 3, kSide, kSide}, inputName, {outputName}, kName);
    void* data = nullptr;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    std::size_t count = 0;
    // Each step runs only if the one before succeeded, so status holds the first error and the
    // later calls never see a missing result.
    OrtStatus* status = handles.api->GetTensorMutableData(outputs[0], &data);
    if (!status) status = handles.api->GetTensorTypeAndShape(outputs[0], &info);
    if (!status) status = handles.api->GetTensorShapeElementCount(info, &count);
    if (info) handles.api->ReleaseTensorTypeAndShapeInfo(info);
    std::vector<float> values;
    // The values are copied because data points into memory owned by the output tensor, which is
    // released just below.
    if (!status && count >= kPlane) {
      const float* floats = static_cast<const float*>(data);
      values.assign(floats, floats + kPlane);
    }
    // Released before the checks that can throw, so a failed run does not keep its outputs.
    handles.release(outputs);
    depth::checkStatus(handles.api, status, kName);
    if (values.empty())
      throw std::runtime_error(std::string(kName) +
                               ": the model's output holds fewer than 512 × 512 values");
    return values;
  }
};

// The constructor, moves and destructor are defined after State because unique_ptr needs the
// complete type to delete it. A moved-from masker holds no state and can only be assigned to or
// destroyed.
AutoMasker::AutoMasker(std::unique_ptr<State> state) : state_(std::move(state)) {}
AutoMasker::AutoMasker(AutoMasker&&) noexcept = default;
AutoMasker& AutoMasker::operator=(AutoMasker&&) noexcept = default;
AutoMasker::~AutoMasker() = default;

AutoMasker AutoMasker::open() {
  auto state = std::make_unique<State>();
  state->modelPath = personModelPath();
  if (state->modelPath.empty())
    throw std::runtime_error("The person segmentation model is missing (tools/depth).");
  // The handles must be in place before openSession, which works through them.
  state->handles = depth::OrtModelHandles("quillane-masks", kName);
  state->openSession(true);
  return AutoMasker(std::move(state));
}

std::unique_ptr<AutoMasker> makeMaskModel() {
  return std::make_unique<AutoMasker>(AutoMasker::open());
}

bool AutoMasker::usesGpu() const { return state_->handles.usesGpu; }

std::optional<std::vector<std::uint8_t>> AutoMasker::maskImage(const gs::RGB8Image& picture) const {
  const int W = picture.width;
  const int H = picture.height;
  if (W <= 0 || H <= 0) return std::nullopt;
  // The smaller ratio makes the whole picture fit with its proportions kept. For 1920 × 1080, s is
  // 512 / 1920 = 0.2667, so w is 512, h is 288, ox is 0 and oy is 112.
  const double s = std::min(static_cast<double>(kSide) / H, static_cast<double>(kSide) / W);
  // The lower bound matters for extreme shapes: at 5000 × 2 the height rounds to 0 and is raised
  // to 1.
  const int w = std::clamp(static_cast<int>(std::lround(W * s)), 1, kSide);
  const int h = std::clamp(static_cast<int>(std::lround(H * s)), 1, kSide);
  const int ox = (kSide - w) / 2;
  const int oy = (kSide - h) / 2;
  const gs::RGB8Image resized = gs::resizeImage(picture, w, h);

  depth::AlignedFloats input(3 * kPlane);
  depth::fillCanvas(input.data(), kSide, kSide, resized.pixels.data(), w, h, ox, oy);

  std::vector<float> output;
  if (state_->handles.usesGpu) {
    try {
      output = state_->run(input.data());
    } catch (const std::exception&) {
      // Reopening without the GPU changes the shared state, so later pictures start on the CPU. An
      // exception from the second attempt reaches the caller.
      state_->openSession(false);
      output = state_->run(input.data());
    }
  } else {
    output = state_->run(input.data());
  }

  std::vector<std::uint8_t> mask(static_cast<std::size_t>(W) * H, 0);
  bool found = false;
  for (int y = 0; y < H; ++y) {
    // Samples at the pixel's centre, with the same scale and offset that placed the picture. In
    // the 1920 × 1080 case, row 0 reads canvas row 112 and row 1079 reads 112 + 287 = 399, the
    // last one the picture covers. The clamp guards against rounding at the edges.
    const int row = std::clamp(oy + static_cast<int>(std::floor((y + 0.5) * s)), 0, kSide - 1);
    for (int x = 0; x < W; ++x) {
      const int column = std::clamp(ox + static_cast<int>(std::floor((x + 0.5) * s)), 0, kSide - 1);
      if (output[static_cast<std::size_t>(row) * kSide + column] > 0.5f) {
        mask[static_cast<std::size_t>(y) * W + x] = 1;
        found = true;
      }
    }
  }
  // Returning nothing spares callers from scanning an all-zero mask.
  if (!found) return std::nullopt;
  // The margin grows with the width, at least 2: 1920 gives 19, and widths below 300 give 2.
  return dilateMask(mask, W, H, std::max(2, W / 100), false);
}

}  // namespace vesk
