/*
 * Runs the depth and normal network on a fixed 924 × 616 canvas and brings its outputs back to the
 * picture's own shape and orientation. estimate turns and scales the picture, centres it on the
 * canvas, calls run, then collects a sparse grid of samples for the offset fit and crops the dense
 * maps. The session, its input and output names and the pending notice live in State. openSession
 * must have filled those names before run uses them, so open calls it before handing out a model.
 * If the GPU run fails, estimate opens a CPU session and repeats the run with the same canvas.
 */
#include "depth/depth_model.h"

#include "core/text.h"
#include "depth/ort_library.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "platform/environment.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vesk::depth {

namespace {

constexpr int kCanvasW = 924;
constexpr int kCanvasH = 616;
constexpr std::size_t kPlane = static_cast<std::size_t>(kCanvasW) * kCanvasH;
constexpr const char* kName = "Depmap";
// The order matters: run pairs outputs with destinations and expected sizes by index.
constexpr const char* kRequired[] = {"points", "normal", "mask"};
// The first and last pixel centres of the canvas lie at ±kSampleA across and ±kSampleB down.
constexpr double kSampleA = 0.8311498070063092;
constexpr double kSampleB = 0.5537997088936947;

bool finiteAll(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

struct DepthModel::State {
  OrtModelHandles handles;
  std::string inputName;
  std::vector<std::string> outputNames;
  std::string notice;
};

DepthModel::DepthModel(std::unique_ptr<State> state) : state_(std::move(state)) {}
DepthModel::DepthModel(DepthModel&&) noexcept = default;
DepthModel& DepthModel::operator=(DepthModel&&) noexcept = default;
DepthModel::~DepthModel() = default;

std::string DepthModel::modelPath() {
  const std::string path =
      utf8FromPath(pathFromUtf8(toolsDir()) / "depth" / "moge2_vits_normal.onnx");
  // With an error code, a file system failure counts as "not a file" instead of throwing, and the
  // path comes back empty.
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(path), ignored) ? path : std::string();
}

bool DepthModel::available() { return !modelPath().empty() && ortApi() != nullptr; }

DepthModel DepthModel::open() {
  auto state = std::make_unique<State>();
  // Checked before the runtime handles are made, so a missing file is reported as such and not as
  // a runtime error.
  if (modelPath().empty()) throw std::runtime_error("The depth model is missing (tools/depth).");
  state->handles = OrtModelHandles("quillane", kName);
  DepthModel model(std::move(state));
  model.openSession(!environmentFlag("VESK_DEPTH_CPU"));
  return model;
}

std::unique_ptr<DepthModel> makeDepthModel() {
  return std::make_unique<DepthModel>(DepthModel::open());
}

// Also called on a model already in use, when estimate leaves the GPU. The output names are
// therefore cleared before they are collected again.
void DepthModel::openSession(bool wantGpu) {
  OrtModelHandles& h = state_->handles;
  h.openSession(modelPath(), wantGpu, kName);
  state_->inputName = sessionInputName(h.api, h.session, 0, kName);
  std::size_t count = 0;
  checkDepmapStatus(h.api, h.api->SessionGetOutputCount(h.session, &count));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(sessionOutputName(h.api, h.session, i, kName));
  state_->outputNames.clear();
  for (const char* required : kRequired) {
    // A model lacking an output is refused on opening rather than at the first picture. Names are
    // kept in the order of kRequired, whatever order the model lists them in.
    if (std::find(names.begin(), names.end(), required) == names.end())
      throw std::runtime_error(std::string("The Depmap model has no '") + required + "' output.");
    state_->outputNames.emplace_back(required);
  }
}

std::string DepthModel::deviceName() const {
  return state_->handles.usesGpu ? std::string("GPU (") + "DirectML" + ")" : std::string("CPU");
}

// Taking the notice empties it, so a caller asking after each picture reports it once.
std::string DepthModel::takeNotice() { return std::exchange(state_->notice, std::string()); }

// Copies the three outputs into the caller's vectors, because the runtime's own tensors are
// released before returning. Throws when an output cannot be read or has the wrong size.
void DepthModel::run(float* input, std::vector<float>& points, std::vector<float>& normal,
                     std::vector<float>& mask) {
  const OrtModelHandles& h = state_->handles;
  if (h.usesGpu) beforeGpuRun();
  // Batch, channels, rows, columns: 3 · 616 · 924 = 1,707,552 floats.
  std::vector<OrtValue*> outputs = h.run(input, 3 * kPlane, {1, 3, kCanvasH, kCanvasW},
                                         state_->inputName, state_->outputNames, kName);
  std::vector<float>* destinations[] = {&points, &normal, &mask};
  const std::size_t expected[] = {3 * kPlane, 3 * kPlane, kPlane};
  // Problems are noted and not thrown inside the loop, so that the outputs are released first. If
  // several occur, the last is reported.
  std::string problem;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    void* data = nullptr;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    std::size_t count = 0;
    OrtStatus* status = h.api->GetTensorMutableData(outputs[i], &data);
    // Each call is made only if the one before succeeded, leaving at most one status to release.
    if (!status) status = h.api->GetTensorTypeAndShape(outputs[i], &info);
    if (!status) status = h.api->GetTensorShapeElementCount(info, &count);
    // Released before the status is looked at, since the shape info exists even when counting its
    // elements fails.
    if (info) h.api->ReleaseTensorTypeAndShapeInfo(info);
    if (status) {
      problem = h.api->GetErrorMessage(status);
      h.api->ReleaseStatus(status);
    } else if (count == expected[i]) {
      const float* values = static_cast<const float*>(data);
      destinations[i]->assign(values, values + count);
    } else {
      problem = "an output of an unexpected size";
    }
  }
  h.release(outputs);
  if (!problem.empty()) throw std::runtime_error(std::string(kName) + ": " + problem);
}

DepthEstimate DepthModel::estimate(const gs::RGB8Image& picture) {
  // Portrait pictures are turned a quarter clockwise to fill the landscape canvas.
  const bool turned = picture.height > picture.width;
  gs::RGB8Image upright;
  if (turned) {
    upright.width = picture.height;
    upright.height = picture.width;
    upright.pixels.resize(picture.pixels.size());
    for (int y = 0; y < upright.height; ++y) {
      for (int x = 0; x < upright.width; ++x) {
        // Turned pixel (x, y) comes from column y, row height - 1 - x. In a picture 3 rows high,
        // the turned top-left pixel is the old bottom-left one.
        const std::size_t from =
            (static_cast<std::size_t>(picture.height - 1 - x) * picture.width + y) * 3;
        const std::size_t to = (static_cast<std::size_t>(y) * upright.width + x) * 3;
        for (int c = 0; c < 3; ++c) upright.pixels[to + c] = picture.pixels[from + c];
      }
    }
  }
  const gs::RGB8Image& source = turned ? upright : picture;
  // The smaller ratio makes the whole picture fit; small pictures are enlarged. For 4000 × 3000, s
  // is 616 / 3000, giving 821 × 616 with ox = 51 and oy = 0.
  const double s = std::min(static_cast<double>(kCanvasW) / source.width,
                            static_cast<double>(kCanvasH) / source.height);
  // The lower limit keeps a very long, thin picture from rounding to zero rows.
  const int w = std::clamp(static_cast<int>(std::lround(source.width * s)), 1, kCanvasW);
  const int h = std::clamp(static_cast<int>(std::lround(source.height * s)), 1, kCanvasH);
  const int ox = (kCanvasW - w) / 2;
  const int oy = (kCanvasH - h) / 2;
  const gs::RGB8Image resized = gs::resizeImage(source, w, h);

  AlignedFloats input(3 * kPlane);
  fillCanvas(input.data(), kCanvasW, kCanvasH, resized.pixels.data(), w, h, ox, oy);

  std::vector<float> points;
  std::vector<float> normal;
  std::vector<float> mask;
  if (state_->handles.usesGpu) {
    std::string notice;
    try {
      run(input.data(), points, normal, mask);
      // A GPU run can end without an error and still deliver NaN or infinity, so the values
      // themselves are checked.
      if (!finiteAll(points) || !finiteAll(normal) || !finiteAll(mask))
        notice = "DirectML gave Depmap results that are not numbers on this GPU (a driver fault); "
                 "it carries on on the CPU, which is slower.";
    } catch (const std::exception& error) {
      notice = std::string("DirectML failed on this GPU (") + error.what() +
               "); Depmap carries on on the CPU, which is slower.";
    }
    if (!notice.empty()) {
      state_->notice = notice;
      // This run is outside the try block: a failure on the CPU reaches the caller.
      openSession(false);
      run(input.data(), points, normal, mask);
    }
  } else {
    run(input.data(), points, normal, mask);
  }

  // Exactly 0.5 is invalid. Written as a negation, the test lets a NaN through as valid; "> 0.5"
  // would not.
  const auto valid = [&](std::size_t at) { return !(mask[at] <= 0.5f); };
  DepthEstimate estimate;
  estimate.scale = s;
  for (int g = 0; g < 64; ++g) {
    // The grid spans the whole canvas, about every 10 rows and 14 columns. Positions on the border
    // around the picture are skipped, so a narrow picture yields fewer samples.
    const int y = g * kCanvasH / 64;
    for (int k = 0; k < 64; ++k) {
      const int x = k * kCanvasW / 64;
      if (x < ox || x >= ox + w || y < oy || y >= oy + h) continue;
      const std::size_t at = static_cast<std::size_t>(y) * kCanvasW + x;
      if (!valid(at)) continue;
      // Column 0 maps to -kSampleA and column 923 to +kSampleA. For a turned picture, uv and
      // points both stay in the turned orientation; they agree with each other, and z is the same
      // either way.
      estimate.uv.push_back({2.0 * kSampleA * x / 923.0 - kSampleA, 2.0 * kSampleB * y / 615.0 - kSampleB});
      estimate.points.push_back({points[at * 3], points[at * 3 + 1], points[at * 3 + 2]});
    }
  }
  // Pixels left at NaN are the ones toDepthMap later treats as missing.
  std::vector<float> depth(static_cast<std::size_t>(w) * h, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> normals(depth.size() * 3, 0.0f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t at = static_cast<std::size_t>(oy + y) * kCanvasW + (ox + x);
      if (!valid(at)) continue;
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      depth[i] = points[at * 3 + 2];
      for (int c = 0; c < 3; ++c) normals[i * 3 + c] = normal[at * 3 + c];
    }
  }
  if (!turned) {
    estimate.width = w;
    estimate.height = h;
    estimate.depth = std::move(depth);
    estimate.normals = std::move(normals);
    return estimate;
  }
  // The quarter turn back: (x, y) of the turned picture is (y, w − 1 − x) of the input's.
  estimate.width = h;
  estimate.height = w;
  estimate.depth.assign(depth.size(), 0.0f);
  estimate.normals.assign(normals.size(), 0.0f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t from = static_cast<std::size_t>(y) * w + x;
      // The row length is now h. With w = 3 and h = 2, turned pixel (0, 0) goes to row 2, column
      // 0, index 4.
      const std::size_t to = static_cast<std::size_t>(w - 1 - x) * h + y;
      estimate.depth[to] = depth[from];
      // The normals' directions turn with the picture: (nx, ny) becomes (ny, -nx), so one pointing
      // up on the canvas, (0, -1), points left, (-1, 0). z is unchanged.
      estimate.normals[to * 3] = normals[from * 3 + 1];
      estimate.normals[to * 3 + 1] = -normals[from * 3];
      estimate.normals[to * 3 + 2] = normals[from * 3 + 2];
    }
  }
  return estimate;
}

DepthEstimate DepthModel::estimateFile(const std::string& path) {
  const std::optional<gs::RGB8Image> picture = gs::readImage(path, false);
  // Empty pictures must stop here, as estimate divides by the width and height.
  if (!picture || picture->width <= 0 || picture->height <= 0)
    throw std::runtime_error("Could not read " + fileNameOf(path) + " for depth.");
  return estimate(*picture);
}

DepthMap DepthModel::depthMapFile(const std::string& path, std::optional<double> knownFocal) {
  return toDepthMap(estimateFile(path), knownFocal);
}

}  // namespace vesk::depth
