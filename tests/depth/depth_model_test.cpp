#include "depth/depth_model.h"

#include "depth/ort_library.h"
#include "files/image_io.h"
#include "platform/environment.h"
#include "tests/support/stand_in_models.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace vesk::depth {
namespace {

namespace fs = std::filesystem;
using testsupport::StandInModels;

// R and G carry the normal, B the inverse depth (0: no depth there).
gs::RGB8Image picture(int width, int height, const std::function<std::array<int, 3>(int, int)>& rgb) {
  // Pixels are stored row by row with three bytes each. The size is computed in size_t from the
  // first factor on, so the product does not overflow an int.
  gs::RGB8Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<int, 3> c = rgb(x, y);
      for (int k = 0; k < 3; ++k) image.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + k] = static_cast<std::uint8_t>(c[k]);
    }
  }
  return image;
}

// Blue stays between 20 and 219 and so never reaches 0, which would mean no depth. Pixel (100, 37)
// gets {188, 185, 194}, for example: a depth of 255/194 ≈ 1.314 and a normal x of 188/127.5 − 1 ≈
// 0.475.
std::array<int, 3> pattern(int x, int y) { return {(x * 7) % 256, (y * 5) % 256, 20 + (x + 2 * y) % 200}; }

// Tests choose their models through use, which may be called again within a test to swap them. The
// tools are reset before the base class tears down, because they were set up with a path inside
// its temporary folder.
class DepthModelTest : public testsupport::TempFolderTest {
 protected:
  void use(const StandInModels& models) { testsupport::useStandInTools(path("tools"), models); }
  void TearDown() override {
    testsupport::resetTools();
    TempFolderTest::TearDown();
  }
};

TEST_F(DepthModelTest, DepthComesBackAsTheModelGaveIt) {
  use({});
  ASSERT_TRUE(DepthModel::available());
  DepthModel model = DepthModel::open();
  EXPECT_EQ(model.deviceName(), "CPU");

  // A picture of the canvas size is placed unscaled: every pixel is the model's own.
  const gs::RGB8Image landscape = picture(924, 616, pattern);
  const DepthEstimate estimate = model.estimate(landscape);
  ASSERT_EQ(estimate.width, 924);
  ASSERT_EQ(estimate.height, 616);
  EXPECT_DOUBLE_EQ(estimate.scale, 1.0);
  EXPECT_EQ(estimate.uv.size(), 64u * 64u);
  // toDepthMap divides by the largest inverse depth of the picture, so the expected values need it
  // too. It is 219/255 here, which takes a pixel with blue 20 to 20/219 ≈ 0.091.
  float largestInverse = 0.0f;
  for (int y = 0; y < 616; ++y) {
    for (int x = 0; x < 924; ++x) largestInverse = std::max(largestInverse, pattern(x, y)[2] / 255.0f);
  }
  const DepthMap map = toDepthMap(estimate, std::nullopt);
  ASSERT_TRUE(map.focal.has_value());
  EXPECT_NEAR(*map.focal, kCanvasHalfDiagonal, 1e-3);  // the stand-in's canvas focal is 1
  for (const auto& [x, y] : {std::pair{0, 0}, {100, 37}, {923, 615}, {500, 400}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    const std::size_t i = static_cast<std::size_t>(y) * 924 + x;
    const std::array<int, 3> c = pattern(x, y);
    EXPECT_FLOAT_EQ(estimate.depth[i], 255.0f / c[2]);
    EXPECT_NEAR(estimate.normals[i * 3], c[0] / 127.5 - 1, 1e-6);
    EXPECT_NEAR(estimate.normals[i * 3 + 1], c[1] / 127.5 - 1, 1e-6);
    EXPECT_NEAR(map.depth[i], c[2] / 255.0f / largestInverse, 1e-5);
  }
  // A known focal is the caller's: the map leaves it out.
  EXPECT_FALSE(toDepthMap(estimate, kCanvasHalfDiagonal).focal.has_value());

  // Portrait pictures are turned onto the canvas and back: the values stay at their pixels and
  // the normals turn with them.
  const gs::RGB8Image portrait = picture(616, 924, pattern);
  const DepthEstimate upright = model.estimate(portrait);
  ASSERT_EQ(upright.width, 616);
  ASSERT_EQ(upright.height, 924);
  for (const auto& [x, y] : {std::pair{0, 0}, {615, 923}, {300, 17}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    const std::size_t i = static_cast<std::size_t>(y) * 616 + x;
    const std::array<int, 3> c = pattern(x, y);
    EXPECT_FLOAT_EQ(upright.depth[i], 255.0f / c[2]);
    // The quarter turn back swaps the two components and negates one: what the network gave as (x,
    // y) on the canvas becomes (y, −x). At pixel (0, 0) red and green are 0, so (−1, −1) turns
    // into (−1, 1).
    EXPECT_NEAR(upright.normals[i * 3], c[1] / 127.5 - 1, 1e-6);
    EXPECT_NEAR(upright.normals[i * 3 + 1], -(c[0] / 127.5 - 1), 1e-6);
    EXPECT_NEAR(upright.normals[i * 3 + 2], 1.0, 1e-6);
  }

  // A picture size with the estimate size and scale it must lead to.
  struct Size {
    int width, height, estimateWidth, estimateHeight;
    double scale;
  };
  // The smaller of the two ratios to the 924 × 616 canvas counts, with portrait pictures turned
  // first. For 1080 × 1920 that is 924/1920 = 0.48125, and 1080 · 0.48125 = 519.75 rounds to 520
  // while the scale keeps its exact value. A single pixel is enlarged to 616 × 616.
  for (const Size& s : {Size{1080, 1920, 520, 924, 0.48125}, Size{1920, 1080, 924, 520, 0.48125},
                        Size{1, 1, 616, 616, 616.0}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    const DepthEstimate e = model.estimate(picture(s.width, s.height, [](int, int) { return std::array<int, 3>{90, 90, 90}; }));
    EXPECT_EQ(e.width, s.estimateWidth);
    EXPECT_EQ(e.height, s.estimateHeight);
    EXPECT_DOUBLE_EQ(e.scale, s.scale);
  }

  // No valid pixel: no depth and no samples, and a map of zeros without offset or focal.
  const DepthEstimate none = model.estimate(picture(924, 616, [](int, int) { return std::array<int, 3>{50, 50, 0}; }));
  // Blue 0 marks each pixel as having no depth. The estimate says so with NaN, and toDepthMap
  // turns that into 0, so NaN does not reach the map.
  EXPECT_TRUE(none.uv.empty());
  EXPECT_TRUE(std::all_of(none.depth.begin(), none.depth.end(), [](float v) { return std::isnan(v); }));
  const DepthMap empty = toDepthMap(none, std::nullopt);
  EXPECT_FALSE(empty.focal.has_value());
  EXPECT_TRUE(std::all_of(empty.depth.begin(), empty.depth.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::all_of(empty.normals.begin(), empty.normals.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(DepthModelTest, FailuresSayWhatIsWrong) {
  const std::string image = path("frame.png");
  ASSERT_TRUE(gs::writePngRgba(image, 4, 4, std::vector<std::uint8_t>(64, 200).data()));
  // Cases with an openText must fail in open; the others must open and then fail in estimateFile.
  // Texts are compared as beginnings, which leaves room for details after the prefix.
  struct Case {
    const char* name;
    StandInModels models;
    bool truncate;
    std::string openText;      // empty: opens
    std::string estimateText;  // the start of the estimate's failure
  };
  const auto depthOnly = [](const char* variant) { return StandInModels{true, false, 1.0, variant}; };
  for (const Case& c : {Case{"missing model", {false, false}, false, "The depth model is missing (tools/depth).", ""},
                        Case{"truncated model", depthOnly("ok"), true, "Depmap: ", ""},
                        Case{"missing output", depthOnly("nomask"), false, "The Depmap model has no 'mask' output.", ""},
                        Case{"wrong output size", depthOnly("wrongsize"), false, "", "Depmap: an output of an unexpected size"},
                        Case{"wrong input size", depthOnly("wronginput"), false, "", "Depmap: "}}) {
    SCOPED_TRACE(c.name);
    use(c.models);
    // The file still exists after the cut, so this takes the path of an unreadable model and not
    // that of a missing one.
    if (c.truncate) fs::resize_file(path("tools/depth/moge2_vits_normal.onnx"), 1000);
    // The optional lets the model outlive the lambda. When open throws, emplace is never reached
    // and the optional stays empty, which is checked below.
    std::optional<DepthModel> model;
    const std::string opened = thrownText([&] { model.emplace(DepthModel::open()); });
    if (!c.openText.empty()) {
      EXPECT_EQ(opened.rfind(c.openText, 0), 0u) << opened;
      EXPECT_FALSE(model.has_value());
      continue;
    }
    ASSERT_TRUE(model.has_value()) << opened;
    const std::string estimated = thrownText([&] { model->estimateFile(image); });
    EXPECT_EQ(estimated.rfind(c.estimateText, 0), 0u) << estimated;
  }

  use({});
  DepthModel model = DepthModel::open();
  // The message names the file without its folder.
  EXPECT_EQ(thrownText([&] { model.estimateFile(path("absent/f00001.jpg")); }),
            "Could not read f00001.jpg for depth.");
  // The model stays usable after a failed estimate.
  EXPECT_EQ(model.depthMapFile(image, std::nullopt).width, 616);
}

TEST_F(DepthModelTest, AFailingGpuHandsTheWorkToTheCpu) {
  // One pixel has no depth. The case of the working GPU expects no notice for this frame, so a
  // lone invalid pixel must not be taken for a driver fault.
  const gs::RGB8Image frame = picture(924, 616, [](int x, int y) { return std::array<int, 3>{128, 128, x == 5 && y == 5 ? 0 : 100}; });
  // Both counters are captured by reference in the hooks and set back for each case.
  int appended = 0;
  int gpuRuns = 0;
  // The device before the first estimate is listed apart from the notice because the failures come
  // at different times: a session that cannot be made already shows in open, a bad run only during
  // estimate.
  struct Case {
    const char* name;
    const char* variant;
    bool poison;         // the GPU session cannot be made
    bool throwOnRun;     // the GPU run fails
    std::string device;  // before the first estimate
    std::string notice;
  };
  for (const Case& c :
       {Case{"a GPU that works", "ok", false, false, "GPU (DirectML)", ""},
        Case{"results that are not numbers", "inf", false, false, "GPU (DirectML)",
             "DirectML gave Depmap results that are not numbers on this GPU (a driver fault); it "
             "carries on on the CPU, which is slower."},
        Case{"a run that throws", "ok", false, true, "GPU (DirectML)",
             "DirectML failed on this GPU (device removed); Depmap carries on on the CPU, which "
             "is slower."},
        Case{"a session that cannot be made", "ok", true, false, "CPU", ""}}) {
    SCOPED_TRACE(c.name);
    use({true, false, 1.0, c.variant});
    appended = 0;
    gpuRuns = 0;
    // The first hook takes the place of adding the GPU provider to the session options, where a
    // null status means success. The second runs with each GPU run and may throw to make it fail.
    setGpuStandIn(GpuStandIn{
        [&](OrtSessionOptions* options, int index) -> OrtStatus* {
          ++appended;
          EXPECT_EQ(index, 0);
          // Asking for the other model format makes the .onnx file unreadable for this session.
          if (c.poison) {
            // A status returned by the C API belongs to the caller and has to be released. The
            // hook itself still reports success, so the failure comes later, when the session is
            // created.
            if (OrtStatus* status = ortApi()->AddSessionConfigEntry(options, "session.load_model_format", "ORT"))
              ortApi()->ReleaseStatus(status);
          }
          return nullptr;
        },
        [&] {
          ++gpuRuns;
          if (c.throwOnRun) throw std::runtime_error("device removed");
        }});
    DepthModel model = DepthModel::open();
    EXPECT_EQ(appended, 1);
    EXPECT_EQ(model.deviceName(), c.device);
    // A failed GPU run does not surface as an exception: the same call goes on to the CPU and
    // still returns an estimate of full size.
    const DepthEstimate first = model.estimate(frame);
    EXPECT_EQ(first.width, 924);
    // Taking the notice clears it, so a caller shows it once; the second call must give an empty
    // text.
    EXPECT_EQ(model.takeNotice(), c.notice);
    EXPECT_EQ(model.takeNotice(), "");
    const bool moved = !c.notice.empty();
    EXPECT_EQ(model.deviceName(), moved || c.poison ? "CPU" : "GPU (DirectML)");
    // The second estimate shows where the model now runs: two GPU runs if it works, one if it
    // failed and moved, none if the session was never made.
    model.estimate(frame);
    // Once on the CPU the model stays there.
    EXPECT_EQ(gpuRuns, c.poison ? 0 : moved ? 1 : 2);
  }

  // VESK_DEPTH_CPU set to a non-zero integer keeps the model off the GPU.
  use({});
  // "abc" is not an integer and counts like 0. The variable holds for the whole process, so it is
  // unset after the loop to keep it from reaching later tests.
  for (const auto& [value, device] : {std::pair{"1", "CPU"}, {"0", "GPU (DirectML)"}, {"abc", "GPU (DirectML)"}}) {
    SCOPED_TRACE(value);
    setGpuStandIn(GpuStandIn{[](OrtSessionOptions*, int) -> OrtStatus* { return nullptr; }, {}});
    setEnvironmentValue("VESK_DEPTH_CPU", value);
    EXPECT_EQ(DepthModel::open().deviceName(), device);
  }
  ::unsetenv("VESK_DEPTH_CPU");
}

TEST(DepthMapping, OffsetAndFocalComeFromTheSamples) {
  // Points of a pinhole of canvas focal 0.8 whose depths the model gives 0.7 short.
  DepthEstimate estimate;
  estimate.width = 2;
  estimate.height = 1;
  estimate.depth = {1.3f, std::nanf("")};
  estimate.normals = {0, 0, 1, 0.5f, 0.5f, 0.5f};
  estimate.scale = 0.5;
  for (int i = 0; i < 20; ++i) {
    const double z = 2.0 + 0.1 * i;
    const D2 uv{-0.6 + 0.06 * i, 0.4 - 0.05 * i};
    estimate.uv.push_back(uv);
    // Projection gives uv = 0.8 · x / z, solved here for x and y with the true z, while the stored
    // z is 0.7 less. For i = 0 the true z is 2 and the point is (−1.5, 1.0, 1.3); adding 0.7 back
    // gives 0.8 · −1.5 / 2 = −0.6, the u it started from.
    estimate.points.push_back({uv.x * z / 0.8, uv.y * z / 0.8, z - 0.7});
  }
  const ShiftAndFocal shift = recoverShift(estimate.uv, estimate.points, std::nullopt);
  EXPECT_NEAR(shift.offset, 0.7, 1e-4);
  ASSERT_TRUE(shift.focal.has_value());
  EXPECT_NEAR(*shift.focal, 0.8, 1e-4);

  const DepthMap map = toDepthMap(estimate, std::nullopt);
  ASSERT_TRUE(map.focal.has_value());
  // The focal is recovered in units of the canvas half diagonal. Multiplying by that gives canvas
  // pixels, and dividing by the scale of 0.5 gives pixels of the original picture.
  EXPECT_NEAR(*map.focal, kCanvasHalfDiagonal * 0.8 / 0.5, 1e-2);
  EXPECT_FLOAT_EQ(map.depth[0], 1.0f);  // the nearest valid pixel holds 1
  EXPECT_EQ(map.depth[1], 0.0f);        // NaN depth: no value and no normal
  EXPECT_EQ(map.normals[3], 0.0f);
  EXPECT_EQ(map.normals[2], 1.0f);
  // With fewer than two samples there is nothing to recover.
  EXPECT_EQ(recoverShift({{0.1, 0.1}}, {{0.1, 0.1, 1.0}}, 2.0).offset, 0.0);
}

TEST(DepthMapping, BilinearSampleNeedsAllFourValues) {
  DepthMap map;
  map.width = 4;
  map.height = 2;
  // Sample positions are in pixels of a 10 × 6 image and get scaled to the 4 × 2 map, so the
  // position (1.25, 1.5) is map position (0.5, 0.5), the centre of pixel 0.
  map.depth = {0.2f, 0.4f, 0.6f, 0.8f, 0.3f, 0.5f, 0.0f, 0.9f};
  // At a pixel centre the pixel's own value; between four values their blend.
  EXPECT_FLOAT_EQ(sampleBilinear(map, 0.5 * 10 / 4, 0.5 * 6 / 2, 10, 6), 0.2f);
  EXPECT_FLOAT_EQ(sampleBilinear(map, 1.0 * 10 / 4, 1.0 * 6 / 2, 10, 6), (0.2f + 0.4f + 0.3f + 0.5f) / 4);
  // The four values are 0.4, 0.6, 0.5 and 0. Blending the 0 in would give 0.375, a depth that
  // belongs to no surface, so the result is 0 for no depth.
  EXPECT_EQ(sampleBilinear(map, 2.0 * 10 / 4, 1.0 * 6 / 2, 10, 6), 0.0f);  // a neighbour holds 0
  // A position that is not a number and a map without pixels also give 0.
  EXPECT_EQ(sampleBilinear(map, std::nan(""), 1.0, 10, 6), 0.0f);
  EXPECT_EQ(sampleBilinear(DepthMap{}, 1.0, 1.0, 10, 6), 0.0f);
}

}  // namespace
}  // namespace vesk::depth
