/*
 * Tests the renderer's backward pass against finite differences. gpuGradients() yields the
 * analytic gradients; the checks then nudge one stored model value at a time, take the loss on
 * both sides and compare the slope with the gradient for that value. The L1 check takes its losses
 * from the CPU reference, the SSIM check from the GPU's own forward pass. All GPU paths go through
 * renderScene(), which records work that the caller must submit.
 */
#include "selfcheck/gradient_checks.h"

#include "selfcheck/reference_renderer.h"
#include "selfcheck/selfcheck_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

namespace vesk {
namespace {

constexpr int kSplats = 60, kWidth = 64, kHeight = 48;
constexpr std::uint32_t kSeed = 99;

// Render the scene's model as it stands now into the bench; returns nothing, records only.
void renderScene(GpuTestBench& bench, const SyntheticScene& scene, const gs::ViewCamera& camera,
                 const gs::RGB8Image& image, int shDegree, const float* background, const gs::GpuBuffer* sky) {
  // The model is uploaded on every call because the checks change it between renders. project()
  // has to come before rasterize(), which needs the key count it returns.
  const auto n = static_cast<std::uint32_t>(scene.model.count);
  bench.model.upload(bench.transfer, scene.model, nullptr);
  bench.renderer.setGroundTruth(image);
  const std::uint32_t keys = bench.renderer.project(bench.recorder, bench.model, n, camera, shDegree);
  bench.renderer.rasterize(bench.recorder, bench.model, n, camera, keys, background, sky);
}

// Entry indices by decreasing absolute gradient.
std::vector<std::size_t> byMagnitude(const std::vector<float>& values) {
  // Sorts indices and leaves the values alone: 0.1, -3, 2 gives 1, 2, 0. Ties keep their index
  // order, so the same entries are picked each time.
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::abs(values[a]) > std::abs(values[b]); });
  return order;
}

}  // namespace

// Both regularisers are set to zero so that the gradient belongs to the image loss alone, which is
// all the finite differences measure. An ssimWeight of 0 leaves L1 and 1 leaves SSIM. The result
// has one flat array per parameter group, in the model's own layout.
gs::SplatGroups gpuGradients(GpuTestBench& bench, const SyntheticScene& scene, const gs::RGB8Image& image,
                             int shDegree, float ssimWeight, const std::array<float, 3>& background) {
  const auto n = static_cast<std::uint32_t>(scene.model.count);
  renderScene(bench, scene, scene.camera, image, shDegree, background.data(), nullptr);
  gs::LossWeights weights;
  weights.ssimWeight = ssimWeight;
  weights.opacityReg = 0.0f;
  weights.scaleReg = 0.0f;
  bench.renderer.lossAndBackward(bench.recorder, bench.model, n, scene.camera, shDegree, weights, background.data(),
                                 false, gs::LossOptions{});
  bench.recorder.submitAndWait();
  gs::SplatGroups grads;
  for (int g = 0; g < gs::kSplatGroupCount; ++g)
    grads[g] = bench.transfer.downloadFloats(bench.model.grad[g], n * gs::kSplatGroupFloats[g]);
  return grads;
}

// Returns the first of the loss means, over a black background with an optional sky. It runs the
// backward pass as well, since that is the call that takes the LossOptions.
double gpuLoss(GpuTestBench& bench, const SyntheticScene& scene, const gs::ViewCamera& camera,
               const gs::RGB8Image& image, int shDegree, const gs::LossOptions& options, const gs::GpuBuffer* sky) {
  const auto n = static_cast<std::uint32_t>(scene.model.count);
  const float black[3] = {0, 0, 0};
  renderScene(bench, scene, camera, image, shDegree, black, sky);
  gs::LossWeights weights;
  weights.ssimWeight = 0.0f;
  bench.renderer.lossAndBackward(bench.recorder, bench.model, n, camera, shDegree, weights, black, true, options);
  bench.recorder.submitAndWait();
  return bench.renderer.lossMeans(camera)[0];
}

std::string l1GradientHeader(const std::string& backgroundText) {
  return "gradient check (L1, frozen cutoff, CPU double reference): " + backgroundText;
}

void testL1Gradients(gs::VulkanContext& context, gs::KernelRegistry& registry, const std::array<float, 3>& background) {
  constexpr int kDegree = 2;
  SyntheticScene scene = makeSyntheticScene(kSplats, kWidth, kHeight, kSeed);
  const gs::RGB8Image image = makeTestImage(kWidth, kHeight);
  GpuTestBench bench(context, registry, kSplats, kWidth, kHeight);
  const gs::SplatGroups gpu = gpuGradients(bench, scene, image, kDegree, 0.0f, background);

  const std::array<double, 3> bg{background[0], background[1], background[2]};
  PixelLists lists;
  // This call passes true with the empty lists and the nudged ones pass false with the same lists.
  // The cutoff thus stays frozen, and a small step cannot make a pixel enter or leave and put a
  // jump in the loss.
  referenceL1Loss(scene.model, scene.camera, kDegree, image, bg, lists, true);

  int passedEntries = 0;
  for (int g = 0; g < gs::kSplatGroupCount; ++g) {
    const std::vector<float>& analytic = gpu[g];
    // Degree 2 uses (2 + 1)² - 1 = 8 of the 15 higher coefficients of a splat, so 8 to 14 must
    // have no gradient. The negated comparison makes a NaN count as a failure too.
    if (g == static_cast<int>(gs::SplatGroup::ShRest)) {
      bool zero = true;
      for (int i = 0; i < kSplats; ++i)
        for (int k = 8; k < 15; ++k)
          for (int c = 0; c < 3; ++c)
            if (!(analytic[3 * (15 * static_cast<std::size_t>(i) + k) + c] == 0.0f)) zero = false;
      reportCheck(zero, "inactive SH bands have zero gradient");
    }
    const std::vector<std::size_t> order = byMagnitude(analytic);
    std::vector<float>& stored = scene.model.groups[g];
    int passes = 0;
    double worst = 0;
    // Takes every second of the 20 largest gradients, ten in all. Large ones stand out best from
    // rounding noise, and the gaps spread the sample a little further down the list.
    for (std::size_t rank = 0; rank < 20 && rank < order.size(); rank += 2) {
      const std::size_t index = order[rank];
      const float original = stored[index];
      stored[index] = original + 0.001f;
      const double plus = referenceL1Loss(scene.model, scene.camera, kDegree, image, bg, lists, false);
      stored[index] = original - 0.001f;
      const double minus = referenceL1Loss(scene.model, scene.camera, kDegree, image, bg, lists, false);
      // Put back from the saved copy, not by subtracting the step, so no rounding error builds up
      // from entry to entry.
      stored[index] = original;
      // The two losses lie 0.002 apart in the parameter, once up and once down by 0.001, which
      // cancels the error of second order.
      const double numeric = (plus - minus) / static_cast<double>(0.002f);
      const double value = analytic[index];
      // Relative to the numeric slope: 0.5 against 0.495 gives 0.01 and passes the 2% limit. The
      // floor of 1e-6 avoids dividing by a slope of zero.
      const double error = std::abs(numeric - value) / std::max(1e-6, std::abs(numeric));
      if (error < 0.02) {
        ++passes;
      } else {
        std::printf("      %s[%zu]: analytic %.6e numeric %.6e\n", gs::kSplatGroupNames[g], index, value, numeric);
      }
      if (!(error <= worst)) worst = error;  // a NaN shows as the worst
    }
    passedEntries += passes;
    char label[120];
    std::snprintf(label, sizeof label, "%-8s %d/%d within 2%% (worst %.2f%%)", gs::kSplatGroupNames[g], passes, 10,
                  100.0 * worst);
    // One of the ten may miss, as a step can cross a kink of the absolute difference, where the
    // two slopes do not agree.
    reportCheck(passes >= 9, label);
  }
  // A tally for the reader only; the pass or fail of each group has already been reported.
  std::printf("    %d/%d checks passed\n", passedEntries, 60);
}

void testSsimChainGradient(gs::VulkanContext& context, gs::KernelRegistry& registry) {
  constexpr int kDegree = 1;
  SyntheticScene scene = makeSyntheticScene(kSplats, kWidth, kHeight, kSeed);
  const gs::RGB8Image image = makeTestImage(kWidth, kHeight);
  GpuTestBench bench(context, registry, kSplats, kWidth, kHeight);
  const std::array<float, 3> black{0, 0, 0};
  const gs::SplatGroups gpu = gpuGradients(bench, scene, image, kDegree, 1.0f, black);
  const std::vector<float>& analytic = gpu[static_cast<int>(gs::SplatGroup::ShDc)];

  // Captures the scene by reference, so each call uploads and renders the value just nudged. It
  // runs only the forward loss and must wait for the GPU before reading the means. The weights 0
  // and 1 match the ssimWeight of 1 used for the gradients above.
  auto ssimLoss = [&]() {
    renderScene(bench, scene, scene.camera, image, kDegree, black.data(), nullptr);
    bench.renderer.loss(bench.recorder, scene.camera);
    bench.recorder.submitAndWait();
    const std::array<double, 3> means = bench.renderer.lossMeans(scene.camera);
    return 0.0 * means[0] + (1.0 - means[2]);
  };

  const std::vector<std::size_t> order = byMagnitude(analytic);
  std::vector<float>& stored = scene.model.shDc();
  int passes = 0;
  for (std::size_t rank = 0; rank < 10 && rank < order.size(); ++rank) {
    const std::size_t index = order[rank];
    const float original = stored[index];
    // A wider step than in the L1 check, because this loss comes from a single-precision render
    // and a smaller difference would drown in rounding.
    stored[index] = original + 0.002f;
    const double plus = ssimLoss();
    stored[index] = original - 0.002f;
    const double minus = ssimLoss();
    stored[index] = original;
    const double numeric = (plus - minus) / (2.0 * static_cast<double>(0.002f));
    const double value = analytic[index];
    // The fixed 2e-6 matters for small slopes: at 1e-5 the limit is 5e-7 + 2e-6 = 2.5e-6, while at
    // 1e-2 the 5% share decides.
    if (std::abs(numeric - value) <= 0.05 * std::abs(numeric) + 2e-6) {
      ++passes;
    } else {
      std::printf("      sh_dc[%zu]: analytic %.6e numeric %.6e\n", index, value, numeric);
    }
  }
  reportCheck(passes >= 9, "sh_dc under SSIM: " + std::to_string(passes) + "/" + std::to_string(10) + " within 5%");
}

}  // namespace vesk
