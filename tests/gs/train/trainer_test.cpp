/*
 * Tests the trainer from its schedule arithmetic up to whole training runs on a Vulkan device. The
 * schedule tests call free functions and need no device; the others share a fixture that supplies
 * a context and a kernel registry. Constructor tests feed the trainer views without pixels and
 * read back its normalised options, counts, mask slots or refusal messages. Training tests build a
 * scene whose true splats are known, step the trainer, then download its splats or look at the
 * step statistics. Quality is measured with the CPU reference renderer, so the trainer's own
 * rendering does not grade itself.
 */
#include "gs/train/trainer.h"

#include "platform/error.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/split_mix.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"

#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Expects rgb to hold width * height * 3 values. Clamping comes before the scaling because a value
// outside 0 to 1 would wrap in the cast to eight bits; 0.5 becomes 127.5 and rounds to 128.
gs::RGB8Image toBytes(const std::vector<float>& rgb, int width, int height) {
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(rgb.size());
  for (std::size_t i = 0; i < rgb.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>(std::lround(std::clamp(rgb[i], 0.0f, 1.0f) * 255.0f));
  return image;
}

// Both images must have the same size, since the loop runs over a and indexes b. The mean squared
// error is floored at 1e-10, which caps identical images at 100 dB instead of infinity; an error
// of 0.1 in every channel gives 20 dB.
double psnr(const gs::RGB8Image& a, const gs::RGB8Image& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = (double(a.pixels[i]) - double(b.pixels[i])) / 255.0;
    sum += d * d;
  }
  return -10.0 * std::log10(std::max(1e-10, sum / static_cast<double>(a.pixels.size())));
}

// A camera looking at the synthetic scene from beside the scene's own camera: shifted by
// (dx, dy) in its own axes.
ViewCamera shiftedCamera(const ViewCamera& base, float dx, float dy) {
  // Moving the camera by +dx lowers the camera-space x of every point by dx, so the shift is
  // subtracted from the translation. Rotation and intrinsics stay those of the base camera.
  ViewCamera camera = base;
  camera.translation[0] -= dx;
  camera.translation[1] -= dy;
  return camera;
}

// A scene with known cameras: the synthetic splats seen from a grid of cameras, rendered by the
// CPU reference renderer; every 8th view is held out. Sparse points are the true centres,
// jittered, in grey.
struct KnownScene {
  // The splats that every view image is rendered from, with the camera that the others are shifted
  // around.
  SyntheticScene truth;
  Dataset dataset;
};

// The seeds 11 and 5 are fixed, so the same arguments describe the same scene on each run. With 24
// views, numbers 0, 8 and 16 are held out and 21 remain for training; at least two views are
// needed to have a training camera at all.
std::unique_ptr<KnownScene> makeKnownScene(int views, int width, int height, int splats) {
  auto scene = std::make_unique<KnownScene>();
  scene->truth = makeSyntheticScene(splats, width, height, 11);
  const ViewCamera base = scene->truth.camera;
  std::vector<std::array<float, 3>> centres;
  for (int v = 0; v < views; ++v) {
    // The cameras follow a widening loop: the factor 0.3 + 0.05 * v grows from 0.3 at view 0 to
    // 1.45 at view 23, so dx starts at 0.15 and stays within 0.725 of the base camera.
    const float dx = 0.5f * std::cos(0.9f * v) * (0.3f + 0.05f * v);
    const float dy = 0.3f * std::sin(1.3f * v) * (0.3f + 0.05f * v);
    auto view = std::make_unique<TrainingView>();
    view->name = "view" + std::to_string(v) + ".png";
    view->camera = shiftedCamera(base, dx, dy);
    // Pairs the true splats with this view's camera, so all images show one consistent scene and
    // differ only in viewpoint.
    SyntheticScene seen{scene->truth.model, view->camera};
    view->image = toBytes(renderReferenceImage(seen, 3), width, height);
    if (v % 8 == 0) {
      scene->dataset.heldOut.push_back(std::move(view));
    } else {
      // The centre has to be read before the view is moved into the dataset, as the pointer is
      // empty afterwards. Held-out cameras are not collected, so they have no influence on the
      // scene's centre or extent.
      centres.push_back(view->camera.centre());
      scene->dataset.training.push_back(std::move(view));
    }
  }
  // The jitter is 0.05 times a normal sample per coordinate, which keeps the starting points near
  // the truth without handing the trainer the exact answer.
  std::uint64_t rng = 5;
  for (int i = 0; i < splats; ++i) {
    for (int a = 0; a < 3; ++a)
      scene->dataset.pointPositions.push_back(scene->truth.model.means()[3 * i + a] +
                                              static_cast<float>(0.05 * normalSample(rng)));
    for (int c = 0; c < 3; ++c) scene->dataset.pointColours.push_back(128);
  }
  // Each centre is divided by the count as it is added, so the sum is already the mean of the
  // training cameras.
  std::array<float, 3> mean{0, 0, 0};
  for (const auto& c : centres)
    for (int a = 0; a < 3; ++a) mean[a] += c[a] / static_cast<float>(centres.size());
  scene->dataset.centre = mean;
  scene->dataset.extent = sceneRadius(centres, scene->dataset.pointPositions);
  scene->dataset.maxWidth = width;
  scene->dataset.maxHeight = height;
  return scene;
}

// Views of the given size holding no pixels: enough for the constructor, which reads only the
// cameras, the points and the guidance maps.
void addBareViews(Dataset& dataset, int views, int width, int height) {
  // Adds training views only, plus 200 points on the plane z = 3 with x from 0 to 1.99 and y from
  // 0 to 0.12. Tests that expect "200 sparse points" or particular start counts rely on this
  // number.
  for (int v = 0; v < views; ++v) {
    auto view = std::make_unique<TrainingView>();
    view->camera.width = width;
    view->camera.height = height;
    view->camera.fx = view->camera.fy = static_cast<float>(width);
    view->camera.cx = width / 2.0f;
    view->camera.cy = height / 2.0f;
    // Each camera is offset by a further 0.01 along z, so the views do not all share one camera
    // centre.
    view->camera.translation = {0.0f, 0.0f, static_cast<float>(v) * 0.01f};
    dataset.training.push_back(std::move(view));
  }
  for (int i = 0; i < 200; ++i) {
    dataset.pointPositions.insert(dataset.pointPositions.end(), {0.01f * i, 0.02f * (i % 7), 3.0f});
    dataset.pointColours.insert(dataset.pointColours.end(), {100, 150, 200});
  }
}

// Sets only the technique and the budget. The other options keep their defaults, and some cases
// below depend on that, such as the one that expects 7000 iterations without setting them.
TrainerOptions smallMcmc(std::uint64_t budget) {
  TrainerOptions options;
  options.technique = Technique::MCMC;
  options.splatBudget = budget;
  return options;
}

// The registry is built from the context, so context must stay declared first: members are
// initialised in declaration order. The fixture is constructed anew for each test, and with it the
// registry.
class TrainerTest : public ::testing::Test {
 protected:
  TrainerTest() : context(openVulkanContext()), registry(std::make_unique<KernelRegistry>(context)) {}

  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
};

TEST(TrainerSchedule, LevelsFollowTheScheduleAndTheCap) {
  struct Case { std::int32_t step, downscales, schedule; std::optional<std::int32_t> cap; std::int32_t level; };
  // The level is the number of downscales minus step / schedule in whole numbers, never below 0,
  // with the cap as an upper limit. Step 2332 is still at level 2, 2333 drops to 1 and 4666 to 0;
  // a cap of 1 turns the starting level 2 into 1.
  for (const Case& c : {Case{1, 2, 2333, {}, 2}, Case{2332, 2, 2333, {}, 2}, Case{2333, 2, 2333, {}, 1},
                        Case{4665, 2, 2333, {}, 1}, Case{4666, 2, 2333, {}, 0}, Case{9000, 2, 2333, {}, 0},
                        Case{1, 2, 2333, 1, 1}, Case{1, 0, 2333, {}, 0}, Case{5, 3, 1, {}, 0}}) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(trainingLevel(c.step, c.downscales, c.schedule, c.cap), c.level);
  }
}

TEST(TrainerSchedule, ShDegreeRisesEveryIntervalUpToTheTop) {
  struct Case { std::int32_t step, degree, interval; std::optional<std::int32_t> floor; std::int32_t active; };
  // The degree is step / interval, limited to the top degree: step 2999 gives 2 and step 9000
  // stays at 3. An interval of 0 means the top degree at once, and a floor of 2 lifts step 10 from
  // 0 to 2.
  for (const Case& c : {Case{1, 3, 1000, {}, 0}, Case{999, 3, 1000, {}, 0}, Case{1000, 3, 1000, {}, 1},
                        Case{2999, 3, 1000, {}, 2}, Case{3000, 3, 1000, {}, 3}, Case{9000, 3, 1000, {}, 3},
                        Case{10, 2, 0, {}, 2}, Case{10, 3, 1000, 2, 2}}) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(activeShDegree(c.step, c.degree, c.interval, c.floor), c.active);
  }
}

TEST(TrainerSchedule, ViewOrderIsASeededShuffle) {
  std::uint64_t rng = 42;
  EXPECT_EQ(shuffledViewOrder(1, rng), std::vector<std::uint64_t>{0});
  EXPECT_EQ(rng, 42u) << "one view draws no random number";

  // Two generators with equal state must give equal orders; each call advances the state it is
  // handed, hence the two copies.
  std::uint64_t a = 7, b = 7;
  const std::vector<std::uint64_t> order = shuffledViewOrder(10, a);
  EXPECT_EQ(order, shuffledViewOrder(10, b));
  // Sorting must give back 0 to 9, which proves that no view is lost or repeated within a round.
  std::vector<std::uint64_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint64_t> identity(10);
  std::iota(identity.begin(), identity.end(), 0u);
  EXPECT_EQ(sorted, identity);

  // From the end: i = 3 swaps 2 with next % 3, then i = 2 swaps 1 with next % 2.
  std::uint64_t state = 99, copy = 99;
  std::vector<std::uint64_t> expected{0, 1, 2};
  std::swap(expected[2], expected[nextRandom(copy) % 3]);
  std::swap(expected[1], expected[nextRandom(copy) % 2]);
  EXPECT_EQ(shuffledViewOrder(3, state), expected);
  // Equal states show that exactly two numbers were drawn for three views. An extra draw would
  // shift whatever is taken from the same generator later.
  EXPECT_EQ(state, copy);
}

TEST(TrainerSchedule, RandomBackgroundDependsOnStepAndSeedOnly) {
  const std::array<float, 3> first = randomBackgroundColour(5, 1);
  EXPECT_EQ(first, randomBackgroundColour(5, 1));
  EXPECT_NE(first, randomBackgroundColour(6, 1));
  EXPECT_NE(first, randomBackgroundColour(5, 2));
  // Sweeps 199 steps for one seed. Each channel must lie in the half-open range from 0.0001 to 1,
  // so a channel is never exactly 0.
  for (std::int32_t s = 1; s < 200; ++s)
    for (float value : randomBackgroundColour(s, 3)) {
      EXPECT_GE(value, 0.0001f);
      EXPECT_LT(value, 1.0f);
    }
}

// Runs the adam kernel once on six parameters and compares it with the same update worked out on
// the CPU.
TEST_F(TrainerTest, AdamTreatsNonFiniteGradientsAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each column is one case: an ordinary gradient, NaN, empty moments, both infinities, and a zero
  // gradient that still has momentum.
  const std::vector<float> params{1.0f, -2.0f, 0.5f, 3.0f, 0.0f, 7.0f};
  const std::vector<float> grads{0.1f, nan, -0.3f, inf, -inf, 0.0f};
  const std::vector<float> m{0.01f, 0.02f, 0.0f, -0.05f, 0.03f, 0.2f};
  const std::vector<float> v{0.001f, 0.002f, 0.0f, 0.004f, 0.005f, 0.01f};
  const std::uint64_t bytes = params.size() * 4;
  GpuBuffer p(context, bytes, BufferKind::Device, "means"), g(context, bytes, BufferKind::Device, "grad"),
      bm(context, bytes, BufferKind::Device, "adam_m"), bv(context, bytes, BufferKind::Device, "adam_v");
  Transfer transfer(context);
  transfer.upload(p, params.data(), bytes);
  transfer.upload(g, grads.data(), bytes);
  transfer.upload(bm, m.data(), bytes);
  transfer.upload(bv, v.data(), bytes);
  const int t = 3;
  // The bias corrections for step 3: bc1 = 1 - 0.9^3 = 0.271, and bc2 is already the square root,
  // about 0.0547. The square root is taken here, so the expected value below divides by bc2
  // directly.
  const float lr = 0.01f, bc1 = static_cast<float>(1.0 - std::pow(0.9, t)),
              bc2 = static_cast<float>(std::sqrt(1.0 - std::pow(0.999, t)));
  // The bytes are handed over as they lie, so the order and the 4-byte size of these seven fields
  // are part of the kernel's interface.
  struct {
    std::uint32_t n;
    float lr, beta1, beta2, epsilon, bc1, bc2;
  } push{static_cast<std::uint32_t>(params.size()), lr, 0.9f, 0.999f, 1e-15f, bc1, bc2};
  ComputeRecorder recorder(context, *registry);
  recorder.dispatch("adam", {p, g, bm, bv}, &push, sizeof push, params.size());
  recorder.submitAndWait();

  const std::vector<float> outP = transfer.downloadFloats(p, params.size());
  const std::vector<float> outG = transfer.downloadFloats(g, params.size());
  const std::vector<float> outM = transfer.downloadFloats(bm, params.size());
  const std::vector<float> outV = transfer.downloadFloats(bv, params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    SCOPED_TRACE(i);
    // A non-finite gradient counts as 0, yet the step is not skipped: the moments decay and the
    // old momentum still moves the parameter. For i = 1, m falls from 0.02 to 0.018 and the
    // parameter goes from -2 to about -2.0008.
    const float gi = std::isfinite(grads[i]) ? grads[i] : 0.0f;
    const float mi = std::fma(0.9f, m[i], 0.1f * gi);
    const float vi = std::fma(0.999f, v[i], (1.0f - 0.999f) * gi * gi);
    const float pi = params[i] - (lr / bc1) * mi / (std::sqrt(vi) / bc2 + 1e-15f);
    EXPECT_NEAR(outM[i], mi, 1e-7f);
    EXPECT_NEAR(outV[i], vi, 1e-8f);
    // The tolerance is absolute for values up to 1 and relative above that, because float spacing
    // grows with the value.
    EXPECT_NEAR(outP[i], pi, 1e-5f * std::max(1.0f, std::abs(pi)));
    EXPECT_TRUE(std::isfinite(outP[i]));
  }
  EXPECT_TRUE(std::isnan(outG[1])) << "the gradient buffer is left as it is";
}

// Each case changes a fresh copy of the small MCMC options, builds a trainer and checks what the
// trainer reports. The checks must read t.options(), since the normalised values live there and
// not in the options passed in.
TEST_F(TrainerTest, NormalisesTheOptions) {
  Dataset dataset;
  addBareViews(dataset, 3, 64, 48);
  struct Case {
    const char* name;
    std::function<void(TrainerOptions&)> set;
    std::function<void(const Trainer&)> check;
  };
  const std::vector<Case> cases{
      {"MCMC clears the growth switches",
       [](TrainerOptions& o) { o.fineGrowth = o.sharperGrowth = o.occlusionGrowth = o.pacedGrowth = true; },
       [](const Trainer& t) {
         EXPECT_FALSE(t.options().fineGrowth || t.options().sharperGrowth || t.options().occlusionGrowth ||
                      t.options().pacedGrowth);
       }},
      {"tone grid replaces exposure", [](TrainerOptions& o) { o.localTone = o.exposureCompensation = true; },
       [](const Trainer& t) {
         EXPECT_FALSE(t.hasExposure());
         EXPECT_TRUE(t.hasToneGrids());
         EXPECT_FALSE(t.options().exposureCompensation);
       }},
      {"sky turns the random background off", [](TrainerOptions& o) { o.skyBackground = o.randomBackground = true; },
       [](const Trainer& t) {
         EXPECT_TRUE(t.hasSky());
         EXPECT_FALSE(t.options().randomBackground);
       }},
      {"ranges", [](TrainerOptions& o) { o.iterations = -5; o.shDegree = 7; o.refineEvery = 0; },
       [](const Trainer& t) {
         // Values out of range are moved to the nearest limit rather than refused.
         EXPECT_EQ(t.options().iterations, 1);
         EXPECT_EQ(t.options().shDegree, 3);
         EXPECT_EQ(t.options().refineEvery, 1);
       }},
      // MCMC reaches full size by the middle of its additions (7000 steps: they end at 4900).
      {"7000 iterations", [](TrainerOptions&) {},
       [](const Trainer& t) {
         // Refinement stops at half the iterations. Two levels of 1225 steps put full size at step
         // 2450, which is half of 4900.
         EXPECT_EQ(t.options().refineStop, 3500);
         EXPECT_EQ(t.options().resolutionSchedule, 1225);
         EXPECT_EQ(trainingLevel(2450, 2, t.options().resolutionSchedule, std::nullopt), 0);
       }},
      {"30000 iterations MCMC", [](TrainerOptions& o) { o.iterations = 30000; },
       [](const Trainer& t) {
         // The same proportion as for 7000 steps: two levels of 5250 end at step 10500, 35 percent
         // of the run, as 2450 is of 7000.
         EXPECT_EQ(t.options().refineStop, 15000);
         EXPECT_EQ(t.options().resolutionSchedule, 5250);
       }},
      {"MCMC with one level", [](TrainerOptions& o) { o.numDownscales = 1; },
       [](const Trainer& t) { EXPECT_EQ(t.options().resolutionSchedule, 2333); }},
      {"30000 iterations Vanilla", [](TrainerOptions& o) { o.iterations = 30000; o.technique = Technique::Vanilla; },
       [](const Trainer& t) {
         // Half of the 15000-step growth window, split over two levels, would be 3750 steps each;
         // the expected 3000 is lower, so the window is not the only limit. The budget of 4000
         // from the small options serves as the Vanilla cap too.
         EXPECT_EQ(t.options().refineStop, 15000);
         EXPECT_EQ(t.options().resolutionSchedule, 3000);
         EXPECT_EQ(t.splatCap(), 4000u);
       }},
      {"fine growth", [](TrainerOptions& o) { o.technique = Technique::Vanilla; o.fineGrowth = true; },
       [](const Trainer& t) { EXPECT_EQ(t.options().refineStop, 5250); }},
      // Vanilla reaches full size by the middle of its growth window.
      {"7000 iterations Vanilla", [](TrainerOptions& o) { o.technique = Technique::Vanilla; },
       [](const Trainer& t) {
         // Two levels of 875 steps reach full size at step 1750, half of 3500.
         EXPECT_EQ(t.options().refineStop, 3500);
         EXPECT_EQ(t.options().resolutionSchedule, 875);
         EXPECT_EQ(trainingLevel(1750, 2, t.options().resolutionSchedule, std::nullopt), 0);
       }},
      {"2000 iterations Vanilla", [](TrainerOptions& o) { o.technique = Technique::Vanilla; o.iterations = 2000; },
       [](const Trainer& t) { EXPECT_EQ(t.options().resolutionSchedule, 250); }},
      {"fine growth keeps the Vanilla cap", [](TrainerOptions& o) {
         // Three levels of 875 steps reach full size at step 2625, half of the 5250 at which fine
         // growth stops refining.
         o.technique = Technique::Vanilla; o.fineGrowth = true; o.numDownscales = 3; },
       [](const Trainer& t) { EXPECT_EQ(t.options().resolutionSchedule, 875); }},
      {"a given schedule stays", [](TrainerOptions& o) { o.technique = Technique::Vanilla; o.resolutionSchedule = 2333; },
       [](const Trainer& t) { EXPECT_EQ(t.options().resolutionSchedule, 2333); }},
      {"no depth map switches depth guidance off", [](TrainerOptions& o) { o.depthGuidance = true; },
       [](const Trainer& t) {
         // The bare views carry no depth maps, so the request is dropped quietly instead of
         // failing.
         EXPECT_FALSE(t.options().depthGuidance);
         EXPECT_TRUE(t.depthSlots().empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainerOptions options = smallMcmc(4000);
    c.set(options);
    const Trainer trainer(context, *registry, dataset, options, {});
    c.check(trainer);
  }
}

TEST_F(TrainerTest, StartCountsFollowTheBudget) {
  Dataset dataset;
  addBareViews(dataset, 2, 64, 48);
  struct Case { std::uint64_t budget, startSplats, start; };
  // A start count below the budget is used as given: 3000 of 5000. Otherwise the start is half the
  // budget but at least 1000, so 4000 gives 2000 and 1500 gives 1000 rather than 750. All these
  // starts exceed the 200 sparse points, so the live count does not depend on having a point for
  // each splat.
  for (const Case& c : {Case{1500, 150000, 1000}, Case{1000, 150000, 1000}, Case{4000, 150000, 2000},
                        Case{5000, 3000, 3000}}) {
    SCOPED_TRACE(c.budget);
    TrainerOptions options = smallMcmc(c.budget);
    options.mcmcStartSplats = c.startSplats;
    const Trainer trainer(context, *registry, dataset, options, {});
    EXPECT_EQ(trainer.splatCap(), c.budget);
    EXPECT_EQ(trainer.mcmcStart(), c.start);
    EXPECT_EQ(trainer.liveSplats(), c.start);
  }
}

TEST_F(TrainerTest, PacedGrowthScalesTheIntervals) {
  struct Case { int views; std::int32_t interval, reset; };
  // Tripling the views doubles both intervals, and the opacity reset stays 30 refinement intervals
  // long: 3000 / 100 and 6000 / 200. The 16 x 16 views keep the 300-view case small.
  for (const Case& c : {Case{100, 100, 3000}, Case{300, 200, 6000}}) {
    SCOPED_TRACE(c.views);
    Dataset dataset;
    addBareViews(dataset, c.views, 16, 16);
    TrainerOptions options;
    options.technique = Technique::Vanilla;
    options.splatBudget = 2000;
    options.pacedGrowth = true;
    const Trainer trainer(context, *registry, dataset, options, {});
    EXPECT_EQ(trainer.refineInterval(), c.interval);
    EXPECT_EQ(trainer.opacityResetInterval(), c.reset);
  }
}

TEST_F(TrainerTest, LogsTheStartLine) {
  Dataset dataset;
  addBareViews(dataset, 3, 64, 48);
  // An empty view is enough, because the held-out views are only counted here.
  dataset.heldOut.push_back(std::make_unique<TrainingView>());
  std::vector<std::string> lines;
  // The callback writes into lines by reference, so lines has to be declared before the trainer
  // and outlive it. A budget of 2000 starts with half, 1000 splats.
  const Trainer trainer(context, *registry, dataset, smallMcmc(2000), [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "MCMC: 3 training views, 1 held out, 200 sparse points; starting with 1000 splats (budget 2000). "
                      "Device: " + context.info().describe());
}

TEST_F(TrainerTest, PacksMasksIntoOneChunk) {
  Dataset dataset;
  addBareViews(dataset, 3, 8, 4);
  // Views 0 and 2 get masks and view 1 gets none, which leaves a gap between the two packed
  // entries.
  for (int v : {0, 2}) {
    Gray8Image mask;
    mask.width = 5;
    mask.height = 3;  // 15 bytes: 4 words
    mask.pixels.assign(15, static_cast<std::uint8_t>(200 + v));
    dataset.training[v]->mask = mask;
  }
  const Trainer trainer(context, *registry, dataset, smallMcmc(1000), {});
  ASSERT_EQ(trainer.maskSlots().size(), 3u);
  EXPECT_EQ(trainer.maskChunkCount(), 1u);
  EXPECT_EQ(trainer.maskSlots()[0].chunk, 0);
  EXPECT_EQ(trainer.maskSlots()[0].offset, 0u);
  // Chunk -1 marks a view without a mask, and such a view takes up no space.
  EXPECT_EQ(trainer.maskSlots()[1].chunk, -1);
  EXPECT_EQ(trainer.maskSlots()[2].chunk, 0);
  // Offsets count 4-byte words: the first mask's 15 bytes are padded to 16, so the next one starts
  // at word 4.
  EXPECT_EQ(trainer.maskSlots()[2].offset, 4u);
}

// The constructor itself must throw, before any step runs, and each block provokes a different
// message. The sizes are derived from the device's own limits where the case depends on them.
TEST_F(TrainerTest, RefusesWhatDoesNotFitAtOnce) {
  const DeviceInfo& info = context.info();
  const std::uint64_t vram = info.vramBytes;

  {  // A budget far past the memory.
    Dataset dataset;
    addBareViews(dataset, 2, 160, 120);
    // At 1265 bytes a splat, this budget alone is estimated at about 63 billion bytes.
    const std::string text = thrownText([&] { Trainer(context, *registry, dataset, smallMcmc(50000000), {}); });
    EXPECT_TRUE(startsWith(text, "A budget of 50000000 splats needs about ")) << text;
    EXPECT_NE(text.find(" of GPU memory; this GPU has "), std::string::npos) << text;
    EXPECT_NE(text.find(". The largest budget that fits is about "), std::string::npos) << text;
    EXPECT_EQ(text.back(), '.');
  }
  {  // Images whose buffers alone pass the memory.
    Dataset dataset;
    const int height = 2000;
    // Picks a width whose pixels, at 276 bytes each, exceed the memory; the extra 100 columns
    // outweigh what the integer divisions cut off. With 8 GiB this is 15561 + 100 = 15661 columns.
    const int width = static_cast<int>(vram / 276 / height) + 100;
    addBareViews(dataset, 1, width, height);
    const std::string text = thrownText([&] { Trainer(context, *registry, dataset, smallMcmc(1000), {}); });
    EXPECT_TRUE(startsWith(text, "The training images (" + std::to_string(width) + "x2000) do not fit in this GPU's "))
        << text;
    EXPECT_NE(text.find(" GB. Lower the training resolution."), std::string::npos) << text;
  }
  {  // Tone grids for more views than the memory holds count as guidance.
    Dataset dataset;
    // At 294912 bytes per view, 8 GiB would need 29127 + 50 views. They are 1 x 1 so that the
    // image buffers stay tiny and the refusal comes from the grids.
    addBareViews(dataset, static_cast<int>(vram / 294912) + 50, 1, 1);
    TrainerOptions options = smallMcmc(1000);
    options.localTone = true;
    const std::string text = thrownText([&] { Trainer(context, *registry, dataset, options, {}); });
    EXPECT_TRUE(startsWith(text, "Depth guidance's maps (")) << text;
    EXPECT_NE(text.find("beside the training images. Turn depth guidance off, or lower the training resolution."),
              std::string::npos)
        << text;
  }
  const std::uint64_t range = info.maxStorageBufferRange;
  // Enough pixels that a buffer with 60 bytes for each one is larger than the device can bind as a
  // single storage buffer.
  const std::uint64_t pixels = range / 60 + 1000;
  // Runs only if the estimate for this image stays below 80 percent of the memory; otherwise the
  // refusal for lack of memory could come first, with another message.
  if (range != 0 && pixels * 276 + 402653184 < static_cast<std::uint64_t>(0.8 * static_cast<double>(vram))) {
    Dataset dataset;  // an image whose per-pixel buffers would not bind
    // Rounding the width up keeps width * 1000 at or above the wanted pixel count.
    addBareViews(dataset, 1, static_cast<int>(pixels / 1000) + 1, 1000);
    const std::string text = thrownText([&] { Trainer(context, *registry, dataset, smallMcmc(1000), {}); });
    EXPECT_TRUE(startsWith(text, "Training images of ")) << text;
  }
}

// PSNR of the held-out views rendered from the trainer's splats by the CPU reference renderer.
double heldOutPsnr(Trainer& trainer, const KnownScene& scene, int shDegree) {
  SplatParams splats;
  trainer.model().download(trainer.transfer(), splats, nullptr, trainer.liveSplats());
  double sum = 0.0;
  for (const auto& view : scene.dataset.heldOut) {
    SyntheticScene seen{splats, view->camera};
    sum += psnr(toBytes(renderReferenceImage(seen, shDegree), view->camera.width, view->camera.height), view->image);
  }
  return sum / static_cast<double>(scene.dataset.heldOut.size());
}

TEST_F(TrainerTest, TrainingRaisesTheHeldOutPsnr) {
  const auto scene = makeKnownScene(24, 96, 72, 300);
  ASSERT_EQ(scene->dataset.heldOut.size(), 3u);
  struct Case {
    const char* name;
    Technique technique;
    std::int32_t refineEvery;
  };
  // Vanilla without growth keeps the splats of the points; MCMC grows and relocates within its budget.
  for (const Case& c : {Case{"Vanilla", Technique::Vanilla, 1000}, Case{"MCMC", Technique::MCMC, 100}}) {
    SCOPED_TRACE(c.name);
    TrainerOptions options;
    options.technique = c.technique;
    options.iterations = 300;
    options.splatBudget = 2000;
    options.shDegree = 1;
    options.shDegreeInterval = 100;
    options.numDownscales = 1;
    // One downscale and 75 steps per level: half the resolution up to step 74, full size from step
    // 75.
    options.resolutionSchedule = 75;
    options.refineEvery = c.refineEvery;
    Trainer trainer(context, *registry, scene->dataset, options, {});
    // Measured at degree 0 before the first step, as the baseline that training has to beat; the
    // later measurement uses degree 1, the highest this run trains.
    const double before = heldOutPsnr(trainer, *scene, 0);

    std::vector<std::int32_t> levels;
    std::optional<float> lastPsnr;
    for (int s = 1; s <= options.iterations; ++s) {
      const StepStats stats = trainer.step((s + 1) % 50 == 0);
      ASSERT_EQ(stats.step, s);
      levels.push_back(stats.level);
      // Statistics are requested at steps 49, 99 and so on up to 299. Step 100 reports a loss
      // without being asked, so the expectation names it separately.
      EXPECT_EQ(stats.loss.has_value(), (s + 1) % 50 == 0 || s == 100) << s;
      if (stats.psnr) lastPsnr = stats.psnr;
    }
    const double after = heldOutPsnr(trainer, *scene, 1);
    EXPECT_EQ(levels.front(), 1);
    // The vector starts at index 0 and steps at 1, so index 73 is step 74 and index 74 is step 75,
    // where the level changes.
    EXPECT_EQ(levels[73], 1);
    EXPECT_EQ(levels[74], 0);
    ASSERT_TRUE(lastPsnr.has_value());
    std::printf("%s: held-out PSNR %.2f dB -> %.2f dB; last training PSNR %.2f dB; %llu splats\n", c.name, before,
                after, *lastPsnr, static_cast<unsigned long long>(trainer.liveSplats()));
    // Reached 33 dB (Vanilla) and 39 dB (MCMC) from 15-20 dB when this was written.
    EXPECT_GT(after, before + 10.0);
    EXPECT_GT(after, 30.0);
  }
}

TEST_F(TrainerTest, EveryOptionalTermRunsAndStaysFinite) {
  const auto scene = makeKnownScene(6, 64, 48, 120);
  // Of the six views, number 0 is held out, so five training views receive maps. The depth and
  // normal maps are half the view size, so the run also covers guidance at a resolution other than
  // the image's.
  for (const auto& view : scene->dataset.training) {  // flat guidance maps and a mask that keeps all
    Gray16Image depth;
    depth.width = 32;
    depth.height = 24;
    depth.samples.assign(32 * 24, 3000);
    view->depth = depth;
    // A sample of 3000 at this scale stands for a depth of 3.
    view->depthScale = 0.001f;
    RGBA8Image normals;
    normals.width = 32;
    normals.height = 24;
    normals.pixels.assign(32 * 24 * 4, 128);
    view->normals = normals;
    Gray8Image mask;
    mask.width = 64;
    mask.height = 48;
    mask.pixels.assign(64 * 48, 255);
    view->mask = mask;
  }
  struct Case {
    const char* name;
    std::function<void(TrainerOptions&)> set;
  };
  const std::vector<Case> cases{
      {"appearance and poses",
       [](TrainerOptions& o) { o.localTone = o.skyBackground = o.cameraRefinement = o.cleanup = true; }},
      {"exposure, guidance and random background",
       [](TrainerOptions& o) { o.exposureCompensation = o.depthGuidance = o.normalGuidance = o.randomBackground = true; }},
      {"Vanilla sharper growth in a focus region",
       [&](TrainerOptions& o) {
         o.technique = Technique::Vanilla;
         o.sharperGrowth = o.occlusionGrowth = o.antialiasing = true;
         FocusRegion region;
         region.centre = {scene->truth.model.means()[0], scene->truth.model.means()[1], scene->truth.model.means()[2]};
         region.radius = 1.0f;
         o.focusRegion = region;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainerOptions options;
    options.technique = Technique::MCMC;
    options.iterations = 30;
    options.splatBudget = 1000;
    options.refineEvery = 1000;
    options.poseStartFraction = 0.2f;
    // Applied after the shared settings, so a case can override them, as the Vanilla case does
    // with the technique.
    c.set(options);
    Trainer trainer(context, *registry, scene->dataset, options, {});
    // Here depth maps are present, so the requested switch must survive normalisation.
    EXPECT_EQ(trainer.options().depthGuidance, options.depthGuidance);
    EXPECT_EQ(trainer.depthChunkCount(), options.depthGuidance ? 1u : 0u);
    EXPECT_EQ(trainer.maskChunkCount(), 1u);
    for (int s = 1; s <= options.iterations; ++s) {
      const StepStats stats = trainer.step(true);
      // Asking for the loss on every step and using ASSERT stops the case at the first bad step
      // and names it.
      ASSERT_TRUE(stats.loss.has_value());
      ASSERT_TRUE(std::isfinite(*stats.loss)) << "step " << s;
    }
    // A finite loss does not prove that the last update left finite parameters, so every parameter
    // group of the live splats is checked as well.
    SplatParams splats;
    trainer.model().download(trainer.transfer(), splats, nullptr, trainer.liveSplats());
    for (const auto& group : splats.groups)
      EXPECT_TRUE(std::all_of(group.begin(), group.end(), [](float v) { return std::isfinite(v); }));
  }
}

// Destroys a trainer right after its first step. Holding it in a unique_ptr lets the test choose
// that moment while the scene and the registry are still alive; the test passes if the teardown
// neither crashes nor hangs.
TEST_F(TrainerTest, WaitsForAPendingPrefetch) {
  const auto scene = makeKnownScene(4, 64, 48, 50);
  TrainerOptions options = smallMcmc(1000);
  options.numDownscales = 2;
  auto trainer = std::make_unique<Trainer>(context, *registry, scene->dataset, options, nullptr);
  const StepStats stats = trainer->step(false);
  EXPECT_EQ(stats.level, 2);
  trainer.reset();  // the next view's downscale may still be running
}

}  // namespace
}  // namespace vesk::gs
