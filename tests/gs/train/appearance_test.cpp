/*
 * Checks the exposure, tone grid and sky kernels on the GPU against arithmetic done on the CPU.
 * The usual path uploads a random image and a fixed upstream gradient G, runs the forward kernel,
 * runs the backward kernel, and reads back gradients and stepped parameters. With the sum of G
 * times the output image as the loss, the gradient must match central differences of the forward
 * kernel. Forward kernels rewrite rgb in place and backward passes also step the parameters, so
 * results must be read before another run overwrites them. The last tests cover which models run
 * and which inputs are refused.
 */
#include "gs/train/appearance.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

// The fixed seed gives the same values on each run, so a failure can be repeated. Different seeds
// keep colours, coverage, gradient and noise unrelated.
std::vector<float> randomValues(std::size_t count, float low, float high, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = d(rng);
  return values;
}

// Adds up in double because the finite differences subtract two nearly equal sums, where float
// rounding would drown the result. It runs over the length of a, so b must be at least as long.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += double(a[i]) * b[i];
  return sum;
}

// The tone grid at pixel (x, y) of colour c, from the lattice's definition: 15 cell widths over
// the image, 7 over brightness, trilinear between the 8 surrounding cells.
std::array<double, 3> cpuGridApply(const float* grid, std::size_t x, std::size_t y, std::size_t W,
                                   std::size_t H, const float* c) {
  // The half puts the sample at the pixel centre: column 0 of 96 lies at 0.5 / 96 · 15 = 0.078,
  // just right of the first lattice column.
  const double gx = (x + 0.5) / W * 15, gy = (y + 0.5) / H * 15;
  const double gz = std::clamp(0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2], 0.0, 1.0) * 7;
  // Keeps the lower corner low enough for its +1 neighbour to stay on the lattice. This matters
  // for brightness: luma 1 gives gz = 7, iz is held at 6 with a fraction of 1, and the whole
  // weight falls on the last layer.
  const int ix = std::min(int(gx), 14), iy = std::min(int(gy), 14), iz = std::min(int(gz), 6);
  std::array<double, 12> A{};
  for (int bz = 0; bz < 2; ++bz)
    for (int by = 0; by < 2; ++by)
      for (int bx = 0; bx < 2; ++bx) {
        // Each axis gives either the fraction or what is left of 1, so the eight weights add up to
        // 1 and equal cells blend to themselves.
        const double w = (bx ? gx - ix : 1 - (gx - ix)) * (by ? gy - iy : 1 - (gy - iy)) *
                         (bz ? gz - iz : 1 - (gz - iz));
        // Cells run along x, then y, then z with 12 floats each, so neighbours lie 12, 192 and
        // 3072 floats apart.
        const float* K = grid + 12 * (((iz + bz) * 16 + iy + by) * 16 + ix + bx);
        for (int k = 0; k < 12; ++k) A[k] += w * K[k];
      }
  std::array<double, 3> out{};
  // The blended values form three rows of four, a colour matrix with an offset in the fourth
  // column. Coefficients 0, 5 and 10 are therefore its diagonal.
  for (int r = 0; r < 3; ++r) out[r] = A[4 * r] * c[0] + A[4 * r + 1] * c[1] + A[4 * r + 2] * c[2] + A[4 * r + 3];
  return out;
}

// Members are built in the order they are declared. The recorder takes *registry, so the registry
// has to stand above it; the image buffers stand last and are destroyed first.
class AppearanceTest : public ::testing::Test {
 protected:
  AppearanceTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  GpuBuffer floats(const std::vector<float>& values, const char* name) {
    // An empty vector still gets 4 bytes, since a Vulkan buffer cannot have size 0.
    GpuBuffer buffer(context, std::max<std::size_t>(values.size(), 1) * 4, BufferKind::Device, name);
    transfer->upload(buffer, values.data(), values.size() * 4);
    return buffer;
  }
  std::vector<float> read(const GpuBuffer& buffer, std::size_t count) {
    return transfer->downloadFloats(buffer, count);
  }
  void write(GpuBuffer& buffer, const std::vector<float>& values) {
    transfer->upload(buffer, values.data(), values.size() * 4);
  }

  // An image of W × H with its coverage (some pixels over 1) and a fixed upstream gradient G.
  void makeImage(std::uint32_t width, std::uint32_t height, std::array<float, 3> background) {
    const std::size_t P = std::size_t(width) * height;
    // Channels are interleaved, so pixel p has its red at 3 · p.
    colours = randomValues(3 * P, 0.0f, 1.0f, 1);
    coverage = randomValues(P, 0.0f, 1.0f, 2);
    // Every seventh pixel lies just over full coverage, where the opacity gradient has to be 0.
    for (std::size_t p = 0; p < P; p += 7) coverage[p] = 1.0002f;
    upstream = randomValues(3 * P, -1.0f, 1.0f, 3);
    rgb = floats(colours, "rgb");
    alpha = floats(coverage, "alpha");
    gradRgb = floats(upstream, "grad_rgb");
    // The 7 is a marker that shows whether a backward pass replaced the opacity gradient or left
    // it alone.
    gradAlpha = floats(std::vector<float>(P, 7.0f), "grad_alpha");
    // image points at the fixture's own buffers. A later makeImage call refills the same members,
    // so the pointers stay valid.
    image = AppearanceImage{&rgb, &alpha, &gradRgb, &gradAlpha, width, height, background};
  }
  std::size_t pixels() const { return std::size_t(image.width) * image.height; }

  // −(g · background) where coverage ≤ 1, else 0.
  void expectAlphaGradient(const std::vector<float>& g, const std::array<float, 3>& background) {
    // The expected value is the derivative of g · (1 − coverage) · background. For g = (1, 0, −1)
    // and background (0.2, 0.5, 0.9) it is −(0.2 − 0.9) = 0.7. The marker 7 is not part of it, so
    // the pass has to replace the old contents and not add to them.
    const std::vector<float> got = read(gradAlpha, pixels());
    for (std::size_t p = 0; p < pixels(); ++p) {
      const double expected = coverage[p] <= 1.0f ? -(g[3 * p] * background[0] + g[3 * p + 1] * background[1] +
                                                      g[3 * p + 2] * background[2])
                                                  : 0.0;
      ASSERT_NEAR(got[p], expected, 1e-5) << "pixel " << p;
    }
  }

  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
  std::vector<float> colours, coverage, upstream;
  GpuBuffer rgb, alpha, gradRgb, gradAlpha;
  AppearanceImage image;
};

TEST_F(AppearanceTest, FreshExposureChangesNothing) {
  makeImage(32, 24, {0, 0, 0});
  // Two records of 19 floats. View 1 is the one in use, so its record starts at float 19, and view
  // 0 would show a stray write.
  GpuBuffer exposure = floats(initialExposureRecords(2), "exposure");
  // Six floats, 24 bytes, for each of the 24 image rows.
  GpuBuffer rows(context, 24 * 24, BufferKind::Device, "exposure_rows");
  const ExposureInputs inputs{&exposure, 1, 0.005f};
  recordExposureApply(*recorder, image, inputs);
  recorder->submitAndWait();
  EXPECT_EQ(read(rgb, colours.size()), colours);

  write(gradRgb, std::vector<float>(colours.size(), 0.0f));
  recordExposureBackward(*recorder, image, inputs, rows);
  recorder->submitAndWait();
  std::vector<float> expected = initialExposureRecords(2);
  // With no image gradient and the parameters at their rest values, the step has nothing to move.
  // Only the update count, float 18 of the record, goes up.
  expected[19 + 18] = 1.0f;
  EXPECT_EQ(read(exposure, 38), expected);
  EXPECT_EQ(read(gradAlpha, 1)[0], 7.0f);  // black background: the opacity gradient is left alone
}

TEST_F(AppearanceTest, ExposureGradientMatchesFiniteDifferences) {
  const std::array<float, 3> background{0.2f, 0.5f, 0.9f};
  makeImage(40, 24, background);
  // View 1 of two; its red gain is 0, which the backward pass divides as 0.001.
  std::vector<float> records = initialExposureRecords(2);
  // In a record, floats 0 to 2 are the gains and 3 to 5 the offsets.
  const float gain[3] = {0.0f, 1.3f, 0.8f}, offset[3] = {0.05f, -0.1f, 0.2f};
  for (int c = 0; c < 3; ++c) {
    records[19 + c] = gain[c];
    records[19 + 3 + c] = offset[c];
  }
  GpuBuffer exposure = floats(records, "exposure");
  GpuBuffer rows(context, 24 * 24, BufferKind::Device, "exposure_rows");
  // The forward kernel corrects rgb in place, so each evaluation starts from this untouched copy.
  GpuBuffer raw = floats(colours, "raw");

  // L(record) = Σ G · corrected image, the corrected image made by the forward kernel.
  auto loss = [&](const std::vector<float>& record) {
    write(exposure, record);
    recorder->copy(raw, rgb, colours.size() * 4);
    recordExposureApply(*recorder, image, {&exposure, 1, 0.0f});
    recorder->submitAndWait();
    return dot(read(rgb, colours.size()), upstream);
  };
  // Called for its side effects: it leaves the corrected image in rgb and the unshifted record in
  // exposure, which is the state the backward pass starts from.
  loss(records);
  const std::vector<float> corrected = read(rgb, colours.size());
  for (std::size_t i = 0; i < corrected.size(); ++i)
    ASSERT_FLOAT_EQ(corrected[i], gain[i % 3] * colours[i] + offset[i % 3]) << "value " << i;
  recordExposureBackward(*recorder, image, {&exposure, 1, 0.01f}, rows);
  recorder->submitAndWait();
  const std::vector<float> rowSums = read(rows, 6 * 24);
  // Must be read before the finite differences, because loss writes its shifted record over the
  // stepped one.
  const std::vector<float> stepped = read(exposure, 38);
  const std::vector<float> back = read(gradRgb, colours.size());

  // The kernel leaves six partial sums per image row; adding the 24 rows gives the whole gradient.
  std::array<double, 6> grad{};
  for (std::size_t j = 0; j < 24; ++j)
    for (int k = 0; k < 6; ++k) grad[k] += rowSums[6 * j + k];
  for (int k = 1; k < 6; ++k) {  // the red gain is 0: its sum uses the guarded division instead
    SCOPED_TRACE("parameter " + std::to_string(k));
    std::vector<float> shifted = records;
    // The loss is linear in gain and offset, so the central difference has no error from the size
    // of h, and a larger h keeps rounding small.
    const float h = 0.01f;
    shifted[19 + k] = records[19 + k] + h;
    const double up = loss(shifted);
    shifted[19 + k] = records[19 + k] - h;
    const double down = loss(shifted);
    EXPECT_NEAR(grad[k], (up - down) / (2 * h), 1e-3 * std::max(1.0, std::abs(grad[k])));
  }
  double guarded = 0;
  // The backward pass recovers the original colour as (corrected − offset) / gain, with 0.001 in
  // place of the zero gain. Corrected red is 0 · colour + 0.05 here, so the difference vanishes up
  // to rounding, and the relative tolerance shrinks with it.
  for (std::size_t p = 0; p < pixels(); ++p) guarded += upstream[3 * p] * (corrected[3 * p] - offset[0]) / 0.001;
  EXPECT_NEAR(grad[0], guarded, 1e-3 * std::abs(guarded));

  // The gradient for the image before correction is G times the gain, and the opacity gradient is
  // built from this result, not from G.
  std::vector<float> uncorrected(back.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    uncorrected[i] = upstream[i] * gain[i % 3];
    ASSERT_FLOAT_EQ(back[i], uncorrected[i]) << "value " << i;
  }
  expectAlphaGradient(uncorrected, background);

  // First Adam step: each parameter moves by the learning rate against its gradient
  // (regulariser included), and the update count becomes 1; view 0 is untouched.
  EXPECT_EQ(stepped[19 + 18], 1.0f);
  for (int k = 0; k < 6; ++k) {
    // The regulariser pulls gains to 1 and offsets to 0. For red the image part is about 0, so g =
    // 0.001 · (0 − 1) = −0.001: the first moment becomes −0.0001 and the gain rises from 0 to
    // 0.01.
    const double g = grad[k] + 0.001 * (records[19 + k] - (k < 3 ? 1.0 : 0.0));
    EXPECT_NEAR(stepped[19 + 6 + k], 0.1 * g, 1e-3 * std::abs(g));
    EXPECT_NEAR(stepped[19 + k], records[19 + k] - 0.01 * (g > 0 ? 1 : -1), 1e-5);
  }
  EXPECT_EQ(std::vector<float>(stepped.begin(), stepped.begin() + 19),
            std::vector<float>(records.begin(), records.begin() + 19));
}

TEST_F(AppearanceTest, IdentityToneGridChangesNothing) {
  makeImage(48, 32, {0, 0, 0});
  const std::vector<float> identity = initialToneGrids(2);
  GpuBuffer grids = floats(identity, "tone grids");
  GpuBuffer m = floats(std::vector<float>(2 * kToneGridFloats, 0.0f), "tone grids.m");
  GpuBuffer v = floats(std::vector<float>(2 * kToneGridFloats, 0.0f), "tone grids.v");
  // Both start empty and get their memory from the calls that record into them.
  GpuBuffer saved, gridGrad;
  // The last two values are Adam's bias corrections for a first step: 1 − 0.9 = 0.1 and the root
  // of 1 − 0.999.
  const ToneGridInputs inputs{&grids, &m, &v, 1, 0.002f, 10.0f, 0.1f, std::sqrt(0.001f)};
  recordGridApply(*recorder, image, inputs, saved);
  recorder->submitAndWait();
  const std::vector<float> out = read(rgb, colours.size());
  // saved is a plain copy of the input and must match exactly, while the output passes through
  // interpolation weights and gets a tolerance.
  EXPECT_EQ(read(saved, colours.size()), colours);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], colours[i], 1e-6) << i;

  write(gradRgb, std::vector<float>(colours.size(), 0.0f));
  recordGridBackward(*recorder, *registry, image, inputs, saved, gridGrad);
  recorder->submitAndWait();
  // Equal cells feel no smoothness pull and identity cells no identity pull, so with zero gradient
  // and zero moments the step must leave the grid exactly as it was.
  EXPECT_EQ(read(grids, 2 * kToneGridFloats), identity);
  for (float g : read(gridGrad, kToneGridFloats)) ASSERT_EQ(g, 0.0f);
}

TEST_F(AppearanceTest, ToneGridGradientMatchesFiniteDifferences) {
  struct Case {
    std::uint32_t width, height;  // 96 px: each group's cells fit its shared block; 40 px: they do not
    std::array<float, 3> background;
  };
  for (const Case& c : {Case{96, 64, {0, 0, 0}}, Case{40, 24, {0.4f, 0.3f, 0.8f}}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    makeImage(c.width, c.height, c.background);
    // Brighten a band so that some pixels have luma past 1 (clamped, no luma gradient).
    for (std::size_t p = 0; p < pixels(); p += 5)
      for (int k = 0; k < 3; ++k) colours[3 * p + k] = 1.05f + 0.1f * k;
    write(rgb, colours);
    std::vector<float> grid = initialToneGrids(2);
    const std::vector<float> noise = randomValues(grid.size(), -0.2f, 0.2f, 4);
    // The noise makes neighbouring cells differ, so the smoothness pull has an effect in the step
    // checked below.
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] += noise[i];
    GpuBuffer grids = floats(grid, "tone grids");
    // Moments other than zero make the decay terms of the step visible. The second ones stay
    // positive because their root is taken.
    const std::vector<float> m0 = randomValues(grid.size(), -0.01f, 0.01f, 5);
    const std::vector<float> v0 = randomValues(grid.size(), 1e-5f, 1e-4f, 6);
    GpuBuffer m = floats(m0, "tone grids.m"), v = floats(v0, "tone grids.v");
    GpuBuffer raw = floats(colours, "raw");
    GpuBuffer saved, gridGrad, gridGradPortable;
    // Bias corrections as for a third step: 1 − 0.9³ = 0.271, and the root of 1 − 0.999³.
    const float lr = 0.002f, smooth = 10.0f, c1 = 0.271f, c2 = std::sqrt(1.0f - std::pow(0.999f, 3.0f));
    const ToneGridInputs inputs{&grids, &m, &v, 1, lr, smooth, c1, c2};

    // Gives the loss for any grid and input image. It overwrites grids, rgb and saved, so whatever
    // the backward pass left in grids has to be read before the next call.
    auto forward = [&](const std::vector<float>& g, const std::vector<float>& input) {
      write(grids, g);
      write(raw, input);
      recorder->copy(raw, rgb, input.size() * 4);
      recordGridApply(*recorder, image, inputs, saved);
      recorder->submitAndWait();
      return dot(read(rgb, input.size()), upstream);
    };
    forward(grid, colours);
    const std::vector<float> applied = read(rgb, colours.size());
    for (std::size_t p = 0; p < pixels(); ++p) {
      // View 1's grid starts one grid into the data, and the remainder and quotient by the width
      // turn the pixel index into column and row.
      const std::array<double, 3> out = cpuGridApply(grid.data() + kToneGridFloats, p % c.width,
                                                     p / c.width, c.width, c.height, &colours[3 * p]);
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(applied[3 * p + k], out[k], 1e-5) << "pixel " << p;
    }
    // The portable variant on the same input, into buffers of its own, before the step moves
    // the grid.
    ensureScratch(context, gridGradPortable, kToneGridBytes, "grid_grad");
    recorder->fill(gridGradPortable, 0);
    // The pass rewrites the colour gradient in place, so the portable run gets its own copy of G
    // and leaves gradRgb fresh for the other run.
    GpuBuffer gradRgbPortable = floats(upstream, "grad_rgb");
    const GridConstants push{c.width, c.height, 0, 0, {0, 0, 0}, 0};
    // Rounding up covers the edge: 40 × 24 pixels need 3 × 2 groups of 16 × 16. The grid binding
    // starts one grid in and is one grid long, which is view 1 alone.
    recorder->dispatchGroups("grid_backward:SG=0",
                             {saved, gradRgbPortable, alpha, gradAlpha,
                              ComputeBinding(grids, kToneGridBytes, kToneGridBytes), gridGradPortable},
                             &push, sizeof push, (c.width + 15) / 16, (c.height + 15) / 16, 1);
    recordGridBackward(*recorder, *registry, image, inputs, saved, gridGrad);
    recorder->submitAndWait();
    const std::vector<float> gg = read(gridGrad, kToneGridFloats);
    const std::vector<float> portable = read(gridGradPortable, kToneGridFloats);
    const std::vector<float> back = read(gradRgb, colours.size());
    const std::vector<float> backPortable = read(gradRgbPortable, colours.size());
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_NEAR(backPortable[i], back[i], 1e-6) << "value " << i;
    if (c.background[0] > 0.0f) {
      expectAlphaGradient(back, c.background);
    } else {
      for (float g : read(gradAlpha, pixels())) ASSERT_EQ(g, 7.0f);  // black: left alone
    }
    for (std::size_t i = 0; i < gg.size(); ++i)
      ASSERT_NEAR(portable[i], gg[i], 1e-4 * std::max(1.0f, std::abs(gg[i]))) << "coefficient " << i;

    // Coefficient gradients: the largest ones and some that no pixel touches.
    std::vector<std::size_t> order(gg.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Puts the 12 largest gradients by absolute value in front and leaves the rest unsorted.
    std::partial_sort(order.begin(), order.begin() + 12, order.end(),
                      [&](std::size_t a, std::size_t b) { return std::abs(gg[a]) > std::abs(gg[b]); });
    std::vector<std::size_t> picks(order.begin(), order.begin() + 12);
    // The first two lie in opposite corner cells, where three neighbours are missing. The third is
    // coefficient 7 of cell 130, at x = 2, y = 8, z = 0.
    for (std::size_t i : {std::size_t(5), std::size_t(kToneGridFloats - 1), std::size_t(12 * 130 + 7)}) picks.push_back(i);
    // Has to come before the loop below, since forward writes the shifted grid over the stepped
    // one.
    const std::vector<float> stepped = read(grids, 2 * kToneGridFloats);
    for (std::size_t i : picks) {
      std::vector<float> shifted = grid;
      const float h = 0.01f;
      shifted[kToneGridFloats + i] = grid[kToneGridFloats + i] + h;
      const double up = forward(shifted, colours);
      shifted[kToneGridFloats + i] = grid[kToneGridFloats + i] - h;
      const double down = forward(shifted, colours);
      EXPECT_NEAR(gg[i], (up - down) / (2 * h), 2e-3 * std::max(1.0, std::abs(double(gg[i])))) << "coefficient " << i;
    }

    // Image gradients at pixels away from a brightness cell boundary.
    std::mt19937 rng(8);
    int checked = 0;
    while (checked < 12) {
      const std::size_t p = rng() % pixels();
      const double luma = 0.299 * colours[3 * p] + 0.587 * colours[3 * p + 1] + 0.114 * colours[3 * p + 2];
      const double fz = luma * 7 - std::floor(luma * 7);
      // The slope in brightness jumps at a cell boundary, where a central difference would mix
      // both sides. The margin of 0.02 is wide enough: a green shift of 0.001 moves the position
      // by 0.001 · 0.587 · 7 = 0.004. Pixels with luma past 1 are kept, because there the position
      // is clamped and does not move.
      if (luma < 1.0 && (fz < 0.02 || fz > 0.98)) continue;
      ++checked;
      for (int k = 0; k < 3; ++k) {
        std::vector<float> shifted = colours;
        const float h = 1e-3f;
        shifted[3 * p + k] = colours[3 * p + k] + h;
        const double up = forward(grid, shifted);
        shifted[3 * p + k] = colours[3 * p + k] - h;
        const double down = forward(grid, shifted);
        EXPECT_NEAR(back[3 * p + k], (up - down) / (2 * h), 2e-3) << "pixel " << p << " channel " << k;
      }
    }

    // The Adam step from the gradient, the smoothness pull to the neighbours and the identity
    // pull, with the moments the test gave.
    for (std::size_t i : picks) {
      const float* g0 = grid.data() + kToneGridFloats;
      // Splits the index into coefficient and cell: 3100 is coefficient 4 of cell 258, which is x
      // = 2, y = 0, z = 1.
      const std::size_t j = i % 12, cell = i / 12, x = cell % 16, y = (cell / 16) % 16, z = cell / 256;
      double g = gg[i];
      // The gradient of the mean squared difference between neighbours. The divisors equal 15 · 16
      // · 8 · 12 = 23040 pairs along x or y and 16 · 16 · 7 · 12 = 21504 along z. A cell at the
      // border skips the missing neighbour.
      const double xy = 2.0 * smooth / 23040.0, zz = 2.0 * smooth / 21504.0;
      if (x > 0) g += xy * (g0[i] - g0[i - 12]);
      if (x < 15) g += xy * (g0[i] - g0[i + 12]);
      if (y > 0) g += xy * (g0[i] - g0[i - 192]);
      if (y < 15) g += xy * (g0[i] - g0[i + 192]);
      if (z > 0) g += zz * (g0[i] - g0[i - 3072]);
      if (z < 7) g += zz * (g0[i] - g0[i + 3072]);
      // The identity pull aims at 1 on the matrix diagonal and at 0 elsewhere.
      g += 0.0001 * (g0[i] - ((j == 0 || j == 5 || j == 10) ? 1.0 : 0.0));
      const double mm = 0.9 * m0[kToneGridFloats + i] + 0.1 * g;
      const double vv = 0.999 * v0[kToneGridFloats + i] + 0.001 * g * g;
      const double expected = g0[i] - lr * (mm / c1) / (std::sqrt(vv) / c2 + 1e-15);
      EXPECT_NEAR(stepped[kToneGridFloats + i], expected, 1e-5) << "coefficient " << i;
    }
    // A stride of 97 shares no factor with 12, so the samples reach all twelve coefficient
    // positions.
    for (std::size_t i = 0; i < kToneGridFloats; i += 97) ASSERT_EQ(stepped[i], grid[i]);  // view 0 untouched
  }
}

TEST_F(AppearanceTest, SkyGradientMatchesFiniteDifferences) {
  // 96 × 64: 24 groups of partial sums. A turned camera, so every rotation row matters.
  makeImage(96, 64, {0, 0, 0});
  ViewCamera camera;
  camera.width = 96;
  camera.height = 64;
  camera.fx = camera.fy = 70.0f;
  // The principal point is off the image centre of (48, 32), so a kernel that assumed the centre
  // would fail.
  camera.cx = 47.0f;
  camera.cy = 33.0f;
  const float a = 0.5f, b = 0.3f;
  // Row by row, a turn by a about the y axis followed by a turn by b about the x axis.
  camera.rotation = {std::cos(a), 0, std::sin(a), std::sin(a) * std::sin(b), std::cos(b),
                     -std::cos(a) * std::sin(b), -std::sin(a) * std::cos(b), std::sin(b),
                     std::cos(a) * std::cos(b)};
  std::vector<float> coefficients = randomValues(kSkyCoefficients, -0.15f, 0.15f, 9);
  coefficients[0] = -1.6f;  // red goes dark, clamped to 0 over part of the view
  GpuBuffer sky = floats(coefficients, "sky");
  const std::vector<float> m0(kSkyCoefficients, 0.0f);
  GpuBuffer m = floats(m0, "sky.m"), v = floats(m0, "sky.v");
  GpuBuffer skyImage(context, 12 * pixels(), BufferKind::Device, "sky_image");
  GpuBuffer partials;
  GpuBuffer base = floats(colours, "rendered");

  // The composite adds the sky behind the splats; L = Σ G · composited image.
  struct SkyPush {
    std::array<float, 4> row0, row1, row2, intrinsics;
    std::array<std::uint32_t, 4> size;
  };
  const auto& R = camera.rotation;
  const SkyPush push{{R[0], R[1], R[2], 0}, {R[3], R[4], R[5], 0}, {R[6], R[7], R[8], 0},
                     {camera.fx, camera.fy, camera.cx, camera.cy}, {96, 64, 0, 0}};
  // Restores the rendered image before each composite, since the kernel adds the sky to rgb in
  // place. It also refills skyImage, so the backward pass must follow a run with the unshifted
  // coefficients.
  auto forward = [&](const std::vector<float>& values) {
    write(sky, values);
    recorder->copy(base, rgb, colours.size() * 4);
    recorder->dispatch("sky_composite", {rgb, alpha, sky, skyImage}, &push, sizeof push, pixels());
    recorder->submitAndWait();
    return dot(read(rgb, colours.size()), upstream);
  };
  forward(coefficients);
  const std::vector<float> skyColours = read(skyImage, colours.size());
  // Makes sure the clamp to 0 really occurs, or the test would not cover its gradient.
  ASSERT_TRUE(std::count(skyColours.begin(), skyColours.end(), 0.0f) > 0);

  const SkyInputs inputs{&sky, &m, &v, 0.005f, 0.0005f, 0.1f, std::sqrt(0.001f)};
  recordSkyBackward(*recorder, image, camera, inputs, skyImage, partials);
  recorder->submitAndWait();
  // One set of partial sums per 256 pixels, rounded up: 6144 / 256 = 24.
  const std::size_t groups = (pixels() + 255) / 256;
  const std::vector<float> sums = read(partials, kSkyCoefficients * groups);
  const std::vector<float> stepped = read(sky, kSkyCoefficients);
  const std::vector<float> gradA = read(gradAlpha, pixels());
  for (std::size_t p = 0; p < pixels(); ++p) {
    // The sky takes the place of the constant background, so each pixel uses its own sky colour.
    const double expected = coverage[p] <= 1.0f ? -(upstream[3 * p] * skyColours[3 * p] +
                                                    upstream[3 * p + 1] * skyColours[3 * p + 1] +
                                                    upstream[3 * p + 2] * skyColours[3 * p + 2])
                                                : 0.0;
    ASSERT_NEAR(gradA[p], expected, 1e-5) << "pixel " << p;
  }

  for (std::uint32_t j = 0; j < kSkyCoefficients; ++j) {
    SCOPED_TRACE("coefficient " + std::to_string(j));
    double grad = 0;
    for (std::size_t g = 0; g < groups; ++g) grad += sums[kSkyCoefficients * g + j];
    std::vector<float> shifted = coefficients;
    const float h = 1e-4f;
    shifted[j] = coefficients[j] + h;
    const double up = forward(shifted);
    shifted[j] = coefficients[j] - h;
    const double down = forward(shifted);
    // Dividing by 2h = 0.0002 enlarges rounding in the two losses 5000 times, which the fixed part
    // of the tolerance has to absorb.
    EXPECT_NEAR(grad, (up - down) / (2 * h), 2e-2 + 2e-3 * std::abs(grad));
    // First Adam step: a move by the coefficient's learning rate against the gradient.
    const double lr = j < 3 ? 0.005 : 0.0005;
    EXPECT_NEAR(stepped[j], coefficients[j] - lr * (grad > 0 ? 1 : (grad < 0 ? -1 : 0)), 1e-6);
  }
}

// A model with a missing buffer must be skipped in both passes without an error. The sky row
// expects rgb to stay the same because the apply call does not composite the sky; its effect shows
// only in the stepped coefficients.
TEST_F(AppearanceTest, ModelsRunOnlyWithAllTheirBuffers) {
  struct Case {
    const char* name;
    bool exposure, grid, gridMoment2, sky, skyImageMade;
    bool rgbChanges;
  };
  for (const Case& c : {Case{"none", false, false, false, false, false, false},
                        Case{"exposure", true, false, false, false, false, true},
                        Case{"tone grid without its second moments", false, true, false, false, false, false},
                        Case{"tone grid", false, true, true, false, false, true},
                        Case{"sky without a sky image", false, false, false, true, false, false},
                        Case{"sky", false, false, false, true, true, false}}) {
    SCOPED_TRACE(c.name);
    makeImage(32, 16, {0, 0, 0});
    std::vector<float> records = initialExposureRecords(1);
    // A red gain of 2, like the halved grid below, makes sure that a model that runs changes the
    // image.
    records[0] = 2.0f;
    GpuBuffer exposure = floats(records, "exposure");
    std::vector<float> halfGrid = initialToneGrids(1);
    for (float& g : halfGrid) g *= 0.5f;
    GpuBuffer grids = floats(halfGrid, "tone grids");
    const std::vector<float> zeros(kToneGridFloats, 0.0f);
    GpuBuffer gm = floats(zeros, "tone grids.m"), gv = floats(zeros, "tone grids.v");
    const std::vector<float> skyZeros(kSkyCoefficients, 0.0f);
    GpuBuffer sky = floats(skyZeros, "sky"), sm = floats(skyZeros, "sky.m"), sv = floats(skyZeros, "sky.v");
    GpuBuffer rows(context, 24 * 16, BufferKind::Device, "exposure_rows");
    GpuBuffer saved, gridGrad, skyPartials, skyImage;
    // Otherwise skyImage stays an empty buffer, and its pointer in scratch is still not null.
    if (c.skyImageMade) skyImage = floats(std::vector<float>(3 * pixels(), 0.5f), "sky_image");

    AppearanceInputs inputs;
    if (c.exposure) inputs.exposure = {&exposure, 0, 0.01f};
    if (c.grid) inputs.toneGrid = {&grids, &gm, c.gridMoment2 ? &gv : nullptr, 0, 0.01f, 10.0f, 0.1f, std::sqrt(0.001f)};
    if (c.sky) inputs.sky = {&sky, &sm, &sv, 0.005f, 0.0005f, 0.1f, std::sqrt(0.001f)};
    const AppearanceScratch scratch{&rows, &saved, &gridGrad, &skyPartials, &skyImage};
    ViewCamera camera;
    camera.width = 32;
    camera.height = 16;
    camera.fx = camera.fy = 30.0f;
    camera.cx = 16.0f;
    camera.cy = 8.0f;
    recordAppearanceApply(*recorder, image, inputs, scratch);
    recordAppearanceBackward(*recorder, *registry, image, camera, inputs, scratch);
    recorder->submitAndWait();

    EXPECT_EQ(read(rgb, colours.size()) != colours, c.rgbChanges);
    // The update count tells whether the backward pass ran for exposure, whatever the size of the
    // step.
    EXPECT_EQ(read(exposure, 19)[18], c.exposure ? 1.0f : 0.0f);
    EXPECT_EQ(read(grids, kToneGridFloats) != halfGrid, c.grid && c.gridMoment2);
    EXPECT_EQ(read(sky, kSkyCoefficients) != skyZeros, c.sky && c.skyImageMade);
  }
}

// The first and third calls ask for view 1 in buffers that hold one view, and the second passes no
// exposure buffer at all.
TEST_F(AppearanceTest, RefusesMissingOrShortBuffers) {
  makeImage(16, 16, {0, 0, 0});
  GpuBuffer shortExposure = floats(initialExposureRecords(1), "exposure");
  GpuBuffer grids = floats(initialToneGrids(1), "tone grids");
  GpuBuffer saved, rows(context, 24 * 16, BufferKind::Device, "exposure_rows");
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { recordExposureApply(*recorder, image, {&shortExposure, 1, 0.0f}); },
           [&] { recordExposureBackward(*recorder, image, {nullptr, 0, 0.0f}, rows); },
           [&] { recordGridApply(*recorder, image, {&grids, nullptr, nullptr, 1}, saved); }}) {
    EXPECT_THROW(call(), std::logic_error);
    // The check has to come before recording starts, so that a refused call leaves no half-filled
    // command buffer behind.
    EXPECT_FALSE(recorder->recording());
  }
}

}  // namespace
}  // namespace vesk::gs
