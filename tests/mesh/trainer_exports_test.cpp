/*
 * Checks what leaves a trained scene: the baked filter, the header comments, the per-view records,
 * the held-out scores, the PLY and splat files and the preview image. The first tests feed small
 * hand-made values to free functions. The fixture then builds a synthetic dataset, trains briefly
 * on the GPU and wraps the live trainer in TrainerExports. The dataset has to be complete before
 * training starts, and the trainer has to stay alive as long as the exports that read from it.
 */
#include "mesh/trainer_exports.h"

#include "files/look_files.h"
#include "files/splat_file.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/trainer.h"
#include "selfcheck/synthetic_dataset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float logit(float a) { return std::log(a / (1.0f - a)); }

TEST(BakeFilter3D, MatchesTheFilteredSplat) {
  struct Case {
    const char* name;
    float scale;    // every axis
    float filter;
    float opacity;
    float scaleAfter;
    float opacityAfter;
  };
  const float s = 0.02f;
  // The expected scale is sqrt(s² + f²), and opacity shrinks by the ratio of old to new scale on
  // each of the three axes. With f equal to s the ratio is 1/√2, so 0.9 × 2^-1.5 is about 0.318.
  // In the last case the ratio cubed is about 1e-18, hence the floor.
  const Case cases[] = {
      {"no filter", s, 0.0f, 0.9f, s, 0.9f},
      {"filter equal to the scales", s, s, 0.9f, s * std::sqrt(2.0f), 0.9f * std::pow(2.0f, -1.5f)},
      {"opaque splat without filter is clamped", s, 0.0f, 1.0f - 1e-9f, s, 0.999999f},
      {"filter dwarfing a tiny splat keeps a visible floor", 1e-6f, 1.0f, 0.5f, 1.0f, 1e-6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplatParams splats;
    splats.resize(1);
    // Splats hold the logarithm of the scale and the logit of the opacity, so the inputs are
    // converted here and the results converted back below.
    for (int k = 0; k < 3; ++k) splats.scales()[k] = std::log(c.scale);
    // In float, 1 - 1e-9 is exactly 1 and its logit is infinite; 30 is finite and its sigmoid
    // still rounds to 1.
    splats.opacity()[0] = c.opacity >= 1.0f - 1e-7f ? 30.0f : logit(c.opacity);
    bakeFilter3D(splats, {c.filter});
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::exp(splats.scales()[k]), c.scaleAfter, 1e-6f * c.scaleAfter + 1e-9f);
    EXPECT_NEAR(sigmoid(splats.opacity()[0]), c.opacityAfter, 1e-5f);
  }
  EXPECT_NEAR(0.9 * std::pow(2.0, -1.5), 0.318, 0.001);
}

TEST(PlyComment, NamesTheRunThenTheLookAndTheSky) {
  SceneLook brighter;
  brighter.m = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  const std::vector<float> sky(48, 0.25f);
  // A default look and a null sky add no lines. The text starts without the word comment, which
  // the PLY writer puts before it, while the further lines have to bring their own.
  EXPECT_EQ(plyCommentText(Technique::Vanilla, 7000, SceneLook{}, nullptr), "Quillane Vanilla iteration 7000");
  EXPECT_EQ(plyCommentText(Technique::MCMC, 12, brighter, nullptr),
            "Quillane MCMC iteration 12\ncomment " + lookComments(brighter));
  EXPECT_EQ(plyCommentText(Technique::MCMC, 12, SceneLook{}, &sky),
            "Quillane MCMC iteration 12\ncomment " + skyComment(sky));
  EXPECT_EQ(plyCommentText(Technique::MCMC, 3, brighter, &sky),
            "Quillane MCMC iteration 3\ncomment " + lookComments(brighter) + "\ncomment " + skyComment(sky));
}

TEST(FinishedShDegree, FollowsTheIntervalUpToTheTopAndTheFloor) {
  struct Case {
    std::int32_t step, degree, interval;
    std::optional<std::int32_t> floor;
    std::int32_t expected;
  };
  // The degree is step / interval in whole numbers, held between 0 and the top degree: 2999 / 1000
  // gives 2, and 7000 / 1000 gives 7, cut to 3. An interval of 0 goes straight to the top, and a
  // floor of 2 lifts the 0 of step 500.
  const Case cases[] = {
      {0, 3, 1000, std::nullopt, 0},   {2999, 3, 1000, std::nullopt, 2}, {7000, 3, 1000, std::nullopt, 3},
      {500, 3, 0, std::nullopt, 3},    {500, 3, 1000, 2, 2},             {-5, 3, 1000, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    TrainerOptions options;
    options.shDegree = c.degree;
    options.shDegreeInterval = c.interval;
    EXPECT_EQ(finishedShDegree(c.step, options, c.floor), c.expected) << c.step << " " << c.interval;
  }
}

Dataset namedViews(int training, int heldOut) {
  Dataset dataset;
  for (int v = 0; v < training + heldOut; ++v) {
    auto view = std::make_unique<TrainingView>();
    view->name = "v" + std::to_string(v) + ".png";
    // The width doubles as a tag, so a test can tell from a camera alone which view it came from.
    view->camera.width = 10 + v;
    (v < training ? dataset.training : dataset.heldOut).push_back(std::move(view));
  }
  return dataset;
}

TEST(ViewRecords, FollowTheDatasetOrder) {
  const Dataset dataset = namedViews(2, 1);
  const std::vector<ViewCamera> cameras = allViewCameras(dataset);
  ASSERT_EQ(cameras.size(), 3u);
  // Training views come first and held-out ones after them, so the widths run on as 10, 11, 12.
  for (int v = 0; v < 3; ++v) EXPECT_EQ(cameras[v].width, 10 + v);

  std::vector<float> exposure(2 * 19, 0.0f);
  // The buffer has 19 floats for each training view. This fills the second view's row: three gains
  // of 1.5, then three offsets of 0.1.
  for (int k = 0; k < 6; ++k) exposure[19 + k] = k < 3 ? 1.5f : 0.1f;
  const std::vector<ExposureCorrection> corrections = exposureCorrectionsFrom(dataset, exposure);
  ASSERT_EQ(corrections.size(), 2u);
  EXPECT_EQ(corrections[1].imageName, "v1.png");
  EXPECT_EQ(corrections[1].look, SceneLook::fromGainOffset({1.5f, 1.5f, 1.5f}, {0.1f, 0.1f, 0.1f}));

  const float quarterTurn = 3.14159265f / 2.0f;
  // Six floats per training view: a rotation vector in radians, then a shift. The first view turns
  // by π/2, which is 90 degrees, and moves by (3, 4, 0), which has length 5; the second stays put.
  const std::vector<float> deltas = {0, 0, quarterTurn, 3, 4, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<CameraRefinementEntry> entries = cameraRefinementFrom(dataset, deltas);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].imageName, "v0.png");
  EXPECT_NEAR(entries[0].degrees, 90.0, 1e-4);
  EXPECT_NEAR(entries[0].length, 5.0, 1e-6);
  EXPECT_EQ(entries[1].degrees, 0.0);
  // With no deltas the list is empty; it does not hold zero entries for the views.
  EXPECT_TRUE(cameraRefinementFrom(dataset, {}).empty());
}

// The synthetic ball seen by eight cameras at 64 × 48, the first two held out, trained briefly.
class TrainedExports : public ::testing::Test {
 protected:
  void SetUp() override {
    SyntheticDatasetOptions options;
    options.views = 8;
    options.width = 64;
    options.height = 48;
    options.splats = 800;
    const SyntheticDataset synthetic = makeSyntheticDataset(options);
    for (std::size_t v = 0; v < synthetic.cameras.size(); ++v) {
      auto view = std::make_unique<TrainingView>();
      view->name = synthetic.names[v];
      view->camera = synthetic.cameras[v];
      view->image = synthetic.images[v];
      (v < 2 ? dataset.heldOut : dataset.training).push_back(std::move(view));
    }
    std::vector<std::array<float, 3>> centres;
    // The centres come from the training cameras alone, so the held-out views do not affect the
    // scene radius.
    for (const auto& view : dataset.training) centres.push_back(view->camera.centre());
    // Half of the 800 true splat centres serve as the starting points, all in the same grey, so
    // the colours have to come from training.
    for (int i = 0; i < 400; ++i) {
      for (int a = 0; a < 3; ++a) dataset.pointPositions.push_back(synthetic.truth.means()[3 * i + a]);
      for (int c = 0; c < 3; ++c) dataset.pointColours.push_back(128);
    }
    dataset.extent = sceneRadius(centres, dataset.pointPositions);
    dataset.maxWidth = options.width;
    dataset.maxHeight = options.height;

    std::string pattern = (fs::path(::testing::TempDir()) / "exports-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the folder's
    // name can be read from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error code overload keeps a failed clean-up from throwing out of the teardown.
    fs::remove_all(folder, ignored);
  }

  std::unique_ptr<Trainer> train(TrainerOptions options, int steps) {
    // These settings overwrite the caller's, so a test can choose other options, such as exposure
    // compensation, but not the technique, budget or degree.
    options.iterations = steps;
    options.technique = Technique::MCMC;
    options.splatBudget = 1500;
    options.shDegree = 1;
    options.shDegreeInterval = 50;
    options.numDownscales = 0;
    auto trainer = std::make_unique<Trainer>(context, *kernels, dataset, options, Trainer::LogSink{});
    for (int s = 0; s < steps; ++s) trainer->step(false);
    return trainer;
  }

  TrainerExtras extrasOf(Trainer& trainer) {
    // These are addresses of objects reached through the trainer, so the result must not be used
    // after the trainer is gone.
    return {&trainer.exposureBuffer(), &trainer.skyBuffer(), &trainer.poseDeltas(), trainer.shDegreeFloor()};
  }

  VulkanContext& context = openVulkanContext();
  // Members are initialised in the order they are declared, so context has to stay above kernels,
  // which is built from it.
  std::unique_ptr<KernelRegistry> kernels = std::make_unique<KernelRegistry>(context);
  Dataset dataset;
  fs::path folder;
};

TEST_F(TrainedExports, ScoresExportsAndPreviews) {
  TrainerOptions options;
  options.exposureCompensation = true;
  const auto trainer = train(options, 150);
  TrainerExports exports(context, *kernels, *trainer, extrasOf(*trainer));

  const HeldOutScores scores = exports.evaluateHeldOut();
  EXPECT_EQ(scores.views, 2);
  // The bounds are loose on purpose of a short run: they show that 150 steps learned the scene,
  // not how good the result is.
  EXPECT_GT(scores.psnr, 15.0f);
  EXPECT_GT(scores.ssim, 0.3f);
  EXPECT_LE(scores.ssim, 1.0f);
  EXPECT_GT(scores.l1, 0.0f);
  EXPECT_LT(scores.l1, 0.2f);

  const std::vector<ExposureCorrection> corrections = exports.exposureCorrections();
  ASSERT_EQ(corrections.size(), dataset.training.size());
  // Names tie a correction to its image, so they must follow the training order and leave out the
  // held-out views.
  for (std::size_t v = 0; v < corrections.size(); ++v) EXPECT_EQ(corrections[v].imageName, dataset.training[v]->name);
  EXPECT_TRUE(exports.cameraRefinementSummary().empty());

  const std::string ply = (folder / "scene.ply").string();
  exports.exportPly(ply, SceneLook{});
  const SplatParams read = readSplatPly(ply);
  EXPECT_EQ(static_cast<std::uint64_t>(read.count), trainer->liveSplats());
  std::ifstream in(ply, std::ios::binary);
  std::string line, firstComment;
  // Reading stops at end_header because binary splat data follows it. A result of 0 from rfind
  // with start 0 means the line begins with the prefix.
  while (std::getline(in, line) && line != "end_header")
    if (firstComment.empty() && line.rfind("comment ", 0) == 0) firstComment = line;
  EXPECT_EQ(firstComment, "comment Quillane MCMC iteration 150");

  const std::string splat = (folder / "scene.splat").string();
  exports.exportSplat(splat, SceneLook{});
  // The file is 32 bytes per splat with no header, so its size alone gives the count.
  EXPECT_EQ(fs::file_size(splat), 32u * trainer->liveSplats());

  // A preview larger than the training images: the ball sits in the middle, the corner is background.
  const ViewCamera& seen = dataset.heldOut[0]->camera;
  const ViewCamera big = seen.rescaled(seen.width * 2, seen.height * 2);
  const std::uint32_t* pixels = exports.renderView(big);
  ASSERT_NE(pixels, nullptr);
  // Pixels are stored row by row. At 128 × 96 the centre is 48 × 128 + 64 = 6208.
  const std::uint32_t centre = pixels[(big.height / 2) * big.width + big.width / 2];
  // The mask drops the top byte, so the test looks at the three colour bytes alone.
  EXPECT_NE(centre & 0xFFFFFFu, 0u);
  EXPECT_EQ(pixels[0] & 0xFFFFFFu, 0u);
  // The trainer still steps after the preview.
  EXPECT_EQ(trainer->step(false).step, 151);
}

TEST_F(TrainedExports, NothingHeldOutScoresZero) {
  for (auto& view : dataset.heldOut) dataset.training.push_back(std::move(view));
  // The moved-from pointers are null but still counted, so the list has to be cleared before the
  // trainer gets the dataset.
  dataset.heldOut.clear();
  const auto trainer = train(TrainerOptions{}, 20);
  TrainerExports exports(context, *kernels, *trainer, extrasOf(*trainer));
  const HeldOutScores scores = exports.evaluateHeldOut();
  // With no views there is nothing to average, and the scores have to be plain zeros, not the
  // result of 0 / 0.
  EXPECT_EQ(scores.views, 0);
  EXPECT_EQ(scores.psnr, 0.0f);
  EXPECT_EQ(scores.ssim, 0.0f);
  EXPECT_EQ(scores.l1, 0.0f);
  // This run did not ask for exposure compensation, so there are no corrections even though it has
  // eight training views.
  EXPECT_TRUE(exports.exposureCorrections().empty());
}

}  // namespace
}  // namespace vesk::gs
