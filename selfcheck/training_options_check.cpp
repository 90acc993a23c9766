/*
 * Compares what the GPU's backward pass produces for optional training terms with references
 * worked out on the CPU. The sky and the tone grid are held against finite differences of the
 * loss, the camera against sums of the splats' own gradients, the needle kernel against a table,
 * and the absolute pull against a bound. One scene, image and bench serve the group, so a check
 * uploads its inputs and runs its passes before it downloads results. The sky and tone checks also
 * share one random generator, so their order decides the values drawn.
 */
#include "selfcheck/training_options_check.h"

#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/renderer.h"
#include "selfcheck/gpu_test_bench.h"
#include "selfcheck/gradient_checks.h"
#include "selfcheck/selfcheck_runner.h"
#include "selfcheck/synthetic_scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

constexpr int kSplats = 40, kWidth = 64, kHeight = 48;
constexpr std::uint32_t kSeed = 31;
// Half the width of a central difference: the two losses compared lie 0.004 apart in the
// parameter.
constexpr float kStep = 0.002f;

// A draw of the generator mapped to [-1, 1) in single precision.
float draw(std::mt19937& random) {
  // Dropping 8 of the 32 bits leaves 24, which a float holds exactly, so nothing rounds up to 1. A
  // draw of 0 gives -1 and the largest gives 1 - 2^-23.
  return 2.0f * (static_cast<float>(random() >> 8) * (1.0f / 16777216.0f)) - 1.0f;
}

// The count is in four-byte floats. Moment buffers must start at zero, because the checks read a
// gradient out of the first update alone.
gs::GpuBuffer makeZeroedBuffer(GpuTestBench& bench, std::size_t count, const char* name) {
  gs::GpuBuffer buffer(bench.context, count * 4, gs::BufferKind::Device, name);
  bench.transfer.fill(buffer, 0);
  return buffer;
}

void upload(GpuTestBench& bench, gs::GpuBuffer& buffer, const std::vector<float>& values) {
  bench.transfer.upload(buffer, values.data(), values.size() * 4);
}

float length3(const std::array<double, 3>& v) {
  return static_cast<float>(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
}

// R · v with the camera's world-to-camera rotation.
std::array<double, 3> toCamera(const gs::ViewCamera& camera, const std::array<double, 3>& v) {
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r] += camera.rotation[3 * r + c] * v[c];
  return out;
}

// Length of the error relative to the wanted vector; the floor keeps a zero reference from
// dividing by zero.
float offBy(const std::array<double, 3>& got, const std::array<double, 3>& want) {
  const std::array<double, 3> d{got[0] - want[0], got[1] - want[1], got[2] - want[2]};
  return length3(d) / std::max(1e-9f, length3(want));
}

void checkSky(GpuTestBench& bench, const SyntheticScene& scene, const gs::RGB8Image& image, std::mt19937& random) {
  std::vector<float> sky(48);
  for (float& value : sky) value = draw(random) * 0.2f;
  gs::GpuBuffer coefficients(bench.context, 48 * 4, gs::BufferKind::Device, "");
  gs::GpuBuffer m = makeZeroedBuffer(bench, 48, "m");
  gs::GpuBuffer v = makeZeroedBuffer(bench, 48, "v");
  upload(bench, coefficients, sky);

  gs::LossOptions options;
  options.sky = &coefficients;
  options.skyM = &m;
  options.skyV = &v;
  // This one pass, with the moment buffers attached, yields the analytic gradient. The passes in
  // the loop below use default options, so they only measure the loss.
  gpuLoss(bench, scene, scene.camera, image, 1, options, &coefficients);
  const std::vector<float> moments = bench.transfer.downloadFloats(m, 48);

  int passes = 0;
  // A spread of indices over the 48 coefficients; each costs two more loss passes.
  for (int index : {0, 1, 2, 4, 9, 17, 30, 47}) {
    // After one update from zero, a first moment with decay 0.9 holds a tenth of the gradient,
    // hence the factor of ten.
    const float analytic = 10.0f * moments[static_cast<std::size_t>(index)];
    // The value is saved and put back rather than stepped back, as adding and subtracting the step
    // could leave a rounding error for the next index.
    const float kept = sky[static_cast<std::size_t>(index)];
    sky[static_cast<std::size_t>(index)] = kept + kStep;
    upload(bench, coefficients, sky);
    const double plus = gpuLoss(bench, scene, scene.camera, image, 1, gs::LossOptions{}, &coefficients);
    sky[static_cast<std::size_t>(index)] = kept - kStep;
    upload(bench, coefficients, sky);
    const double minus = gpuLoss(bench, scene, scene.camera, image, 1, gs::LossOptions{}, &coefficients);
    sky[static_cast<std::size_t>(index)] = kept;
    upload(bench, coefficients, sky);
    const double numeric = (plus - minus) / static_cast<double>(2.0f * kStep);
    // Within 3 percent, with a floor for tiny gradients: below 1e-4 the allowed error stays at
    // 3e-6, so noise in the loss does not decide the result.
    if (std::abs(numeric - analytic) <= 0.03 * std::max(1e-4, std::abs(numeric))) {
      ++passes;
    } else {
      std::printf("      sky[%d]: analytic %.6e numeric %.6e\n", index, analytic, numeric);
    }
  }
  // One of the eight may miss, which leaves room for a coefficient whose difference is lost in
  // single-precision noise.
  reportCheck(passes >= 7, "sky background: its gradient matches finite differences (" + std::to_string(passes) + "/8)");
}

void checkToneGrid(GpuTestBench& bench, const SyntheticScene& scene, const gs::RGB8Image& image,
                   std::mt19937& random) {
  constexpr std::size_t kFloats = 24576;
  std::vector<float> grid(kFloats);
  // Twelve floats form a 3 x 4 matrix, and positions 0, 5 and 10 are its diagonal. Entry 17, for
  // example, is position 5 of the second matrix and so 1.
  const auto identity = [](std::size_t entry) { const std::size_t k = entry % 12; return k == 0 || k == 5 || k == 10 ? 1.0f : 0.0f; };
  // Offsets of up to 0.05 move the grid off the identity, so the pull toward it is not zero and is
  // tested as well.
  for (std::size_t i = 0; i < kFloats; ++i) grid[i] = draw(random) * 0.05f + identity(i);
  gs::GpuBuffer grids(bench.context, kFloats * 4, gs::BufferKind::Device, "");
  gs::GpuBuffer m = makeZeroedBuffer(bench, kFloats, "m");
  gs::GpuBuffer v = makeZeroedBuffer(bench, kFloats, "v");
  upload(bench, grids, grid);

  gs::LossOptions options;
  options.toneGrids = &grids;
  options.toneGridsM = &m;
  options.toneGridsV = &v;
  options.toneGridView = 0;
  gpuLoss(bench, scene, scene.camera, image, 1, options, nullptr);
  // Copied to the CPU before the loop, because the loop's passes are given the same options and
  // with them the same moment buffers.
  const std::vector<float> moments = bench.transfer.downloadFloats(m, kFloats);

  std::vector<std::size_t> order(kFloats);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Tests the eight entries with the largest moments, whose loss differences stand out best from
  // rounding. Only those eight places are sorted; the rest of the order is unspecified.
  std::partial_sort(order.begin(), order.begin() + 8, order.end(), [&](std::size_t a, std::size_t b) {
    return std::abs(moments[a]) > std::abs(moments[b]);
  });

  int passes = 0;
  for (int k = 0; k < 8; ++k) {
    const std::size_t entry = order[static_cast<std::size_t>(k)];
    const float kept = grid[entry];
    grid[entry] = kept + kStep;
    upload(bench, grids, grid);
    const double plus = gpuLoss(bench, scene, scene.camera, image, 1, options, nullptr);
    grid[entry] = kept - kStep;
    upload(bench, grids, grid);
    const double minus = gpuLoss(bench, scene, scene.camera, image, 1, options, nullptr);
    grid[entry] = kept;
    upload(bench, grids, grid);
    const double numeric = (plus - minus) / static_cast<double>(2.0f * kStep);
    // The grid's pull toward the identity is in the moment but not in the loss.
    const double analytic = 10.0 * moments[entry] - 1e-4 * (kept - identity(entry));
    // The floor is 1e-5 here, ten times lower than for the sky, so the smallest allowed error is
    // 3e-7.
    if (std::abs(numeric - analytic) <= 0.03 * std::max(1e-5, std::abs(numeric))) {
      ++passes;
    } else {
      std::printf("      grid[%zu]: analytic %.6e numeric %.6e\n", entry, analytic, numeric);
    }
  }
  reportCheck(passes >= 7, "local tone correction: the grid's gradient matches finite differences (" +
                               std::to_string(passes) + "/8)");
}

// Moving the camera is equivalent to moving all splats rigidly the other way, so its gradient can
// be summed from theirs. The first block does this for a shift and the second for a turn; both
// compare in camera axes and up to the sign convention of the pose record.
void checkCameraRefinement(GpuTestBench& bench, const SyntheticScene& scene, const gs::RGB8Image& image) {
  const gs::ViewCamera& camera = scene.camera;
  const std::size_t n = static_cast<std::size_t>(scene.model.count);
  char line[200];
  {
    gs::GpuBuffer poses = makeZeroedBuffer(bench, 20, "poses");
    gs::LossOptions options;
    options.poses = &poses;
    options.poseView = 0;
    gpuLoss(bench, scene, camera, image, 1, options, nullptr);
    const std::vector<float> record = bench.transfer.downloadFloats(poses, 20);
    const std::vector<float> meansGrad = bench.transfer.downloadFloats(bench.model.grad[0], 3 * n);
    // A shift moves the means alike and leaves the rest of the splats alone, so its gradient is
    // the plain sum of the mean gradients. Doubles keep the sum from adding error of its own.
    std::array<double, 3> sum{};
    for (std::size_t i = 0; i < n; ++i)
      for (int a = 0; a < 3; ++a) sum[a] += meansGrad[3 * i + a];
    const std::array<double, 3> g = toCamera(camera, sum);
    // Slots 9 to 11 hold the shift's first moment and slots 6 to 8 the turn's, each a tenth of its
    // gradient after one pass.
    const std::array<double, 3> s{10.0 * record[9], 10.0 * record[10], 10.0 * record[11]};
    const float off = offBy(s, g);
    std::snprintf(line, sizeof line, "camera refinement: the shift's gradient is the splats' summed pull (%.3g off)", off);
    // The length test stops an empty result from passing: with no gradient anywhere, both vectors
    // would be zero and agree perfectly.
    reportCheck(off < 0.001f && length3(g) > 0.0f, line);
  }
  {
    // A new zeroed record, since the moments left by the shift's pass would otherwise mix into
    // this one.
    gs::GpuBuffer poses = makeZeroedBuffer(bench, 20, "poses");
    gs::LossOptions options;
    options.poses = &poses;
    options.poseView = 0;
    gpuLoss(bench, scene, camera, image, 0, options, nullptr);
    const std::vector<float> record = bench.transfer.downloadFloats(poses, 20);
    const std::vector<float> meansGrad = bench.transfer.downloadFloats(bench.model.grad[0], 3 * n);
    const std::vector<float> quatsGrad = bench.transfer.downloadFloats(bench.model.grad[2], 4 * n);
    const std::array<float, 3> centre = camera.centre();
    std::array<double, 3> sum{};
    const auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
      return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    for (std::size_t i = 0; i < n; ++i) {
      const float* mean = &scene.model.means()[3 * i];
      const float* q = &scene.model.quats()[4 * i];
      // The turn is about the camera's centre, so lever arms start there and not at the world
      // origin.
      const std::array<double, 3> arm{double(mean[0]) - centre[0], double(mean[1]) - centre[1],
                                      double(mean[2]) - centre[2]};
      const std::array<double, 3> pull{meansGrad[3 * i], meansGrad[3 * i + 1], meansGrad[3 * i + 2]};
      const double w = q[0], gw = quatsGrad[4 * i];
      const std::array<double, 3> u{q[1], q[2], q[3]};
      const std::array<double, 3> gu{quatsGrad[4 * i + 1], quatsGrad[4 * i + 2], quatsGrad[4 * i + 3]};
      // Moving a mean about the centre contributes arm x pull, as a torque does.
      const std::array<double, 3> turn = cross(arm, pull);
      const std::array<double, 3> spin = cross(u, gu);
      // A small turn o changes the quaternion (w, u) by half of (-o·u, w·o + o x u). Dotting that
      // with the gradient (gw, gu) and collecting o gives half of w·gu - gw·u + u x gu.
      for (int a = 0; a < 3; ++a) sum[a] += turn[a] + 0.5 * (w * gu[a] - gw * u[a] + spin[a]);
    }
    const std::array<double, 3> reference = toCamera(camera, sum);
    const std::array<double, 3> got{10.0 * record[6], 10.0 * record[7], 10.0 * record[8]};
    const float off = offBy(got, reference);
    std::snprintf(line, sizeof line, "camera refinement: the turn's gradient is the splats' summed turn (%.3g off)", off);
    reportCheck(off < 0.001f && length3(reference) > 0.0f, line);
  }
}

void checkSpikeCleanup(GpuTestBench& bench) {
  // Four splats with axes 1:1:1, 8:1:1, 6:6:1 and 1:3:20. Longest over middle is 1, 8, 1 and about
  // 6.7, so against the limit of 5 only the second and fourth are needles.
  const std::vector<float> logScales{0.0f, 0.0f, 0.0f,
                                     std::log(8.0f), 0.0f, 0.0f,
                                     std::log(6.0f), std::log(6.0f), 0.0f,
                                     0.0f, std::log(3.0f), std::log(20.0f)};
  gs::GpuBuffer scales(bench.context, 12 * 4, gs::BufferKind::Device, "");
  upload(bench, scales, logScales);
  gs::GpuBuffer grads = makeZeroedBuffer(bench, 12, "grads");
  gs::GpuBuffer reached(bench.context, 4 * 4, gs::BufferKind::Device, "");
  upload(bench, reached, {1.0f, 1.0f, 1.0f, 1.0f});  // every splat drawn in this view
  // Pushed to the kernel as raw bytes, so the order and the four-byte size of these fields are
  // part of the kernel's interface.
  struct {
    std::uint32_t count;
    float logRatio;
    float weight;
  } push{4u, std::log(5.0f), 0.25f};
  bench.recorder.dispatch("needle_backward", {scales, grads, reached}, &push, sizeof push, 4);
  bench.recorder.submitAndWait();
  const std::vector<float> got = bench.transfer.downloadFloats(grads, 12);
  // A needle gets +0.25 on its longest axis and -0.25 on its middle one, so descent shortens the
  // first and lengthens the second. In the 8:1:1 splat the tie for middle goes to the earlier
  // axis.
  const std::vector<float> expected{0, 0, 0, 0.25f, -0.25f, 0, 0, 0, 0, 0, -0.25f, 0.25f};
  // Exact comparison works because 0.25 and 0 have exact float forms.
  reportCheck(got == expected, "spike cleanup: needles pushed back toward their middle axis, discs and balls left be");
}

void checkSharperGrowth(GpuTestBench& bench, const SyntheticScene& scene, const gs::RGB8Image& image) {
  const auto n = static_cast<std::uint32_t>(scene.model.count);
  gs::GpuBuffer absolute = makeZeroedBuffer(bench, n, "abs");
  gs::LossOptions options;
  options.absGrad = &absolute;
  const float black[3] = {0, 0, 0};
  bench.model.upload(bench.transfer, scene.model, nullptr);
  bench.renderer.setGroundTruth(image);
  // The stages run in this order: the key count returned by project is needed by rasterize, and
  // the backward pass follows the picture.
  const std::uint32_t keys = bench.renderer.project(bench.recorder, bench.model, n, scene.camera, 1);
  bench.renderer.rasterize(bench.recorder, bench.model, n, scene.camera, keys, black, nullptr);
  bench.renderer.lossAndBackward(bench.recorder, bench.model, n, scene.camera, 1, gs::LossWeights{0, 0, 0}, black,
                                 true, options);
  bench.recorder.submitAndWait();
  bench.renderer.lossMeans(scene.camera);
  const std::vector<float> pulls = bench.transfer.downloadFloats(absolute, n);
  const std::vector<float> dUv = bench.transfer.downloadFloats(bench.renderer.dUv, 2 * n);
  bool bounded = true;
  int larger = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Length of the summed pull, in which opposite pixels cancel: pulls of +3 and -2 along one
    // axis sum to 1, while their absolute sum is 5.
    const float summed = std::hypot(dUv[2 * i], dUv[2 * i + 1]);
    // By the triangle inequality the sum of lengths is at least the length of the sum; the factor
    // and offset allow for rounding. Written as a negation so that a NaN fails too.
    if (!(summed * 0.9999f <= pulls[i] + 1e-6f)) bounded = false;
    // At least one splat must exceed its summed pull by half, or a statistic that merely copied
    // the summed length would pass.
    if (pulls[i] > 1.5f * summed) ++larger;
  }
  reportCheck(bounded && larger >= 1, "sharper growth: each splat's statistic adds its pixels' pulls, which never cancel");
}

}  // namespace

void testTrainingOptions(gs::VulkanContext& context, gs::KernelRegistry& registry) {
  const SyntheticScene scene = makeSyntheticScene(kSplats, kWidth, kHeight, kSeed);
  const gs::RGB8Image image = makeTestImage(kWidth, kHeight);
  GpuTestBench bench(context, registry, kSplats, kWidth, kHeight);
  // The standard fixes this generator's sequence, so the seed gives the same draws on each
  // platform. The sky check takes 48 of them before the tone grid starts.
  std::mt19937 random(4);
  checkSky(bench, scene, image, random);
  checkToneGrid(bench, scene, image, random);
  checkCameraRefinement(bench, scene, image);
  checkSpikeCleanup(bench);
  checkSharperGrowth(bench, scene, image);
}

}  // namespace vesk
