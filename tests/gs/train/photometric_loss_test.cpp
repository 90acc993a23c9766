/*
 * Runs the photometric loss kernels on the GPU and compares their means and gradients with a slow
 * double-precision computation on the CPU. A test calls reserve to size the buffers, fills in a
 * photograph and a rendering, records the forward loss or the gradient, submits and waits, and
 * only then reads results. CpuLoss and focusWeightOf supply the expected values, with gradients
 * taken by finite differences. Other cases use inputs whose answer is known beforehand, such as
 * identical images, a mask or a focus behind the camera. The last tests cover refused arguments
 * and the limits of the PSNR conversion.
 */
#include "gs/train/photometric_loss.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

// The float nearest to 1/255. The unpacked photograph is compared for exact equality, so the CPU
// side has to scale with the same float and in single precision.
constexpr float kByteScale = 0.003921568859368563f;

ViewCamera viewOf(int width, int height) {
  ViewCamera camera;
  camera.width = width;
  camera.height = height;
  // The focal length follows the width on both axes, so pixels are square: a width of 20 gives 18
  // for fx and fy.
  camera.fx = camera.fy = 0.9f * static_cast<float>(width);
  camera.cx = 0.5f * static_cast<float>(width);
  camera.cy = 0.5f * static_cast<float>(height);
  return camera;
}

// A direct double-precision loss: SSIM by the full 11 × 11 window (no separation), border taps
// skipped, and an optional per-pixel weight on both terms (the focus weighting).
struct CpuLoss {
  int width = 0, height = 0;
  std::vector<double> gt;  // 3P, interleaved
  std::array<double, 11> taps{};

  // The taps are a Gaussian with sigma 1.5, divided by their sum so that a full window weighs 1.
  // Before that division the centre tap is 1 and the outermost ones are exp(-25 / 4.5), about
  // 0.004.
  CpuLoss(int w, int h, const std::vector<float>& photo) : width(w), height(h), gt(photo.begin(), photo.end()) {
    double sum = 0.0;
    for (int k = -5; k <= 5; ++k) sum += taps[k + 5] = std::exp(-k * k / (2.0 * 1.5 * 1.5));
    for (double& t : taps) t /= sum;
  }

  // Gathers weighted means and second moments of one channel around (x, y), then forms variances
  // and covariance as E[ab] - E[a]E[b]. The small constants are the usual 0.01² and 0.03² for
  // values in 0 to 1, and they keep the division defined on flat or black areas. If r equals gt,
  // numerator and denominator agree and the result is 1, at the border too.
  double ssimAt(const std::vector<double>& r, int x, int y, int c) const {
    double mx = 0, my = 0, exx = 0, eyy = 0, exy = 0;
    for (int dy = -5; dy <= 5; ++dy)
      for (int dx = -5; dx <= 5; ++dx) {
        const int xs = x + dx, ys = y + dy;
        // The remaining taps are not scaled up again, so near a border the weights sum to less
        // than 1. A constant image then has some variance there: with value 1 and weight sum 0.5,
        // sx is 0.5 - 0.25 = 0.25. Renormalising here would change every pixel within five of an
        // edge.
        if (xs < 0 || xs >= width || ys < 0 || ys >= height) continue;
        const double w = taps[dx + 5] * taps[dy + 5];
        const std::size_t at = 3 * (std::size_t(ys) * width + xs) + c;
        mx += w * r[at];
        my += w * gt[at];
        exx += w * r[at] * r[at];
        eyy += w * gt[at] * gt[at];
        exy += w * r[at] * gt[at];
      }
    const double sx = exx - mx * mx, sy = eyy - my * my, sxy = exy - mx * my;
    return ((2 * mx * my + 1e-4) * (2 * sxy + 9e-4)) / ((mx * mx + my * my + 1e-4) * (sx + sy + 9e-4));
  }

  std::vector<double> ssimMap(const std::vector<double>& r) const {
    std::vector<double> map(r.size());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) map[3 * (std::size_t(y) * width + x) + c] = ssimAt(r, x, y, c);
    return map;
  }

  // (1 − λ)·Σ w|r − g|/(3P) − λ·Σ w·S/(3P): the loss up to a constant, whose gradient the
  // kernels give.
  double weighted(const std::vector<double>& r, double lambda, const std::vector<double>& weight) const {
    const double n = static_cast<double>(r.size());
    const std::vector<double> map = ssimMap(r);
    double l1 = 0, s = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      // The weight belongs to a pixel, hence i / 3 for its three channels. In the SSIM term below
      // it scales the finished map value at the window's centre, not the taps inside the window.
      l1 += weight[i / 3] * std::abs(r[i] - gt[i]);
      s += weight[i / 3] * map[i];
    }
    return (1 - lambda) * l1 / n - lambda * s / n;
  }
};

// The focus weight of pixel (x, y), worked out from its definition.
double focusWeightOf(const LossFocus& focus, const ViewCamera& camera, int x, int y) {
  // The ray passes through the pixel's centre, hence the 0.5, and has depth 1, which is why the
  // last term of its squared length below is 1.0.
  const double d[3] = {(x + 0.5 - camera.cx) / camera.fx, (y + 0.5 - camera.cy) / camera.fy, 1.0};
  const double c[3] = {focus.centre[0], focus.centre[1], focus.centre[2]};
  // The ray parameter of the point nearest to the focus centre. Zero or less means that point is
  // not in front of the camera, and the pixel keeps weight 1.
  const double t = (c[0] * d[0] + c[1] * d[1] + c[2] * d[2]) / (d[0] * d[0] + d[1] * d[1] + 1.0);
  if (t <= 0) return 1.0;
  const double e = std::hypot(c[0] - t * d[0], c[1] - t * d[1], c[2] - t * d[2]);
  // Here e is the distance from the focus centre to the ray. u stays 0 up to one radius and
  // reaches 1 at one and a half, and the smoothstep blends between them. With boost 3 and e at
  // 1.25 radii, u and s are both 0.5 and the weight is 1 + 2 * 0.5 = 2.
  const double u = std::clamp((e / focus.radius - 1.0) * 2.0, 0.0, 1.0);
  const double s = u * u * (3 - 2 * u);
  return 1.0 + (focus.boost - 1.0) * (1.0 - s);
}

// Holds the GPU objects and one full set of loss buffers. Members are initialised in declaration
// order, so registry has to stay declared before recorder, whose construction dereferences it. The
// buffers come last and are therefore destroyed first.
class PhotometricLossTest : public ::testing::Test {
 protected:
  PhotometricLossTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  // Replaces the camera and every buffer, so a test may call it once per case. It has to run
  // before setPhoto and setRendering, which write into these buffers, and it discards whatever
  // they held.
  void reserve(int width, int height) {
    camera = viewOf(width, height);
    const std::uint64_t P = std::uint64_t(width) * height;
    auto device = [&](GpuBuffer& b, std::uint64_t bytes, const char* name) {
      b = GpuBuffer(context, bytes, BufferKind::Device, name);
    };
    gtStaging = GpuBuffer(context, 3 * P, BufferKind::Upload, "gt_staging");
    device(gtBytes, 3 * P, "gt_bytes");
    // 12 bytes per pixel are three floats, 4 bytes are one, and the 60 bytes of each SSIM stack
    // are fifteen.
    device(gt, 12 * P, "gt");
    device(rgb, 12 * P, "rgb");
    device(alpha, 4 * P, "alpha");
    device(stackA, 60 * P, "ssim_stack_a");
    device(stackB, 60 * P, "ssim_stack_b");
    device(stackC, 60 * P, "ssim_stack_c");
    device(ssimMap, 12 * P, "ssim_map");
    // Each block gets three floats, which lossMeansFromPartials later turns into the three means.
    device(partials, 12 * lossBlockCount(P), "partials");
    partialsReadback = GpuBuffer(context, 12 * lossBlockCount(P), BufferKind::Readback, "partials_readback");
    device(dSsim, 12 * P, "d_ssim");
    device(gradRgb, 12 * P, "grad_rgb");
    device(gradAlpha, 4 * P, "grad_alpha");
    // The struct points at the fixture's own members, whose addresses stay the same when a later
    // reserve assigns new buffers to them.
    buffers = LossBuffers{&gtStaging, &gtBytes, &gt, &rgb, &alpha, &stackA, &stackB, &stackC,
                          &ssimMap, &partials, &partialsReadback, &dSsim, &gradRgb, &gradAlpha};
  }

  std::uint64_t pixels() const { return std::uint64_t(camera.width) * camera.height; }

  // Photograph bytes into the staging buffer; returns them as the loss sees them.
  std::vector<float> setPhoto(const std::vector<std::uint8_t>& bytes) {
    // The copy is not bounds-checked, so bytes must hold no more than the 3P bytes that reserve
    // allotted. The length is kept in photoBytes for the record calls.
    std::memcpy(gtStaging.mapped(), bytes.data(), bytes.size());
    photoBytes = bytes.size();
    std::vector<float> values(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) values[i] = static_cast<float>(bytes[i]) * kByteScale;
    return values;
  }
  void setRendering(const std::vector<float>& values, const std::vector<float>& coverage) {
    transfer->upload(rgb, values.data(), values.size() * 4);
    transfer->upload(alpha, coverage.data(), coverage.size() * 4);
  }
  std::array<double, 3> means() const {
    // Reads mapped memory directly, so it is meaningful only after submitAndWait and for a
    // recording that computed the loss.
    return lossMeansFromPartials(static_cast<const float*>(partialsReadback.mapped()), pixels());
  }

  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
  ViewCamera camera;
  std::uint64_t photoBytes = 0;
  GpuBuffer gtStaging, gtBytes, gt, rgb, alpha, stackA, stackB, stackC, ssimMap, partials,
      partialsReadback, dSsim, gradRgb, gradAlpha;
  LossBuffers buffers;
};

// A photograph of smooth structure and noise, and a rendering that differs from it by at least
// 0.02 in every value (so that no L1 kink lies within a finite-difference step).
struct Pair {
  std::vector<std::uint8_t> photo;
  std::vector<float> rendering;
  std::vector<float> coverage;
};
Pair randomPair(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Pair pair;
  const std::size_t P = std::size_t(width) * height;
  for (std::size_t p = 0; p < P; ++p) {
    const float x = float(p % width) / width, y = float(p / width) / height;
    for (int c = 0; c < 3; ++c) {
      // The base stays within 0.125 and 0.875, since the waves add at most 0.3 and the noise
      // 0.075. The clamp below therefore only guards the conversion to a byte.
      const float base = 0.5f + 0.3f * std::sin(6.0f * x + 2.0f * c) * std::cos(5.0f * y) + 0.15f * (unit(rng) - 0.5f);
      const auto byte = static_cast<std::uint8_t>(std::clamp(base, 0.0f, 1.0f) * 255.0f + 0.5f);
      pair.photo.push_back(byte);
      // The offset is 0.02 to 0.17 in either direction, so some rendered values may fall below 0
      // or above 1 and exercise the clamp in the squared error.
      const float offset = (unit(rng) < 0.5f ? -1.0f : 1.0f) * (0.02f + 0.15f * unit(rng));
      pair.rendering.push_back(byte * kByteScale + offset);
    }
    // Some pixels carry more than full opacity: they get no opacity gradient.
    pair.coverage.push_back(p % 11 == 3 ? 1.0001f : unit(rng));
  }
  return pair;
}

TEST_F(PhotometricLossTest, ForwardMatchesDirectComputation) {
  // 37 × 29: neither side a multiple of 16 and 3P not a multiple of 256 (13 blocks, the last short).
  reserve(37, 29);
  // 37 * 29 pixels give 3219 values: twelve blocks of 256 cover 3072, and the thirteenth holds the
  // remaining 147.
  ASSERT_EQ(lossBlockCount(pixels()), 13u);
  const Pair pair = randomPair(37, 29, 7);
  const std::vector<float> photo = setPhoto(pair.photo);
  setRendering(pair.rendering, pair.coverage);
  recordForwardLoss(*recorder, buffers, camera, photoBytes);
  recorder->submitAndWait();

  EXPECT_EQ(transfer->downloadFloats(gt, photo.size()), photo);  // bytes unpacked exactly

  const CpuLoss cpu(37, 29, photo);
  const std::vector<double> r(pair.rendering.begin(), pair.rendering.end());
  const std::vector<double> expected = cpu.ssimMap(r);
  const std::vector<float> map = transfer->downloadFloats(ssimMap, r.size());
  double mae = 0, mse = 0, ssim = 0, worst = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    worst = std::max(worst, std::abs(map[i] - expected[i]));
    mae += std::abs(r[i] - photo[i]);
    // Only the squared error clamps the rendering. The absolute error above uses the raw value, so
    // overshoot beyond 1 still counts there.
    const double e = std::clamp(r[i], 0.0, 1.0) - photo[i];
    mse += e * e;
    ssim += expected[i];
  }
  EXPECT_LT(worst, 2e-4);
  const double n = static_cast<double>(r.size());
  const std::array<double, 3> got = means();
  EXPECT_NEAR(got[0], mae / n, 1e-6);
  EXPECT_NEAR(got[1], mse / n, 1e-6);
  EXPECT_NEAR(got[2], ssim / n, 1e-5);
  EXPECT_NEAR(lossFromMeans(got, 0.2f), 0.8 * mae / n + 0.2 * (1 - ssim / n), 1e-5);
}

TEST_F(PhotometricLossTest, UniformImagesGiveExactSums) {
  struct Case {
    const char* name;
    std::uint8_t photoByte;
    float rendering;
    double mae, mse;
  };
  // In the second case the photograph is 1.0 and the rendering 1.2: the absolute error is 0.2, but
  // clamping to 1.0 leaves no squared error. In the third, 0.25 squared is 0.0625.
  for (const Case& c : {Case{"identical", 128, 128 * kByteScale, 0.0, 0.0},
                        Case{"above one is clamped for the squared error", 255, 1.2f, 0.2, 0.0},
                        Case{"plain difference", 0, 0.25f, 0.25, 0.0625}}) {
    SCOPED_TRACE(c.name);
    reserve(20, 12);
    setPhoto(std::vector<std::uint8_t>(3 * pixels(), c.photoByte));
    setRendering(std::vector<float>(3 * pixels(), c.rendering), std::vector<float>(pixels(), 1.0f));
    recordForwardLoss(*recorder, buffers, camera, photoBytes);
    recorder->submitAndWait();
    const std::array<double, 3> got = means();
    EXPECT_NEAR(got[0], c.mae, 1e-6);
    EXPECT_NEAR(got[1], c.mse, 1e-6);
    // Only the identical case gets here. Its SSIM is 1 even at the borders, so the loss vanishes,
    // and PSNR takes its upper limit of 100 instead of infinity.
    if (c.mae == 0.0) {
      EXPECT_NEAR(got[2], 1.0, 1e-5);
      EXPECT_DOUBLE_EQ(psnrFromMse(got), 100.0);
      EXPECT_NEAR(lossFromMeans(got, 0.2f), 0.0, 1e-5);
    }
  }
}

TEST_F(PhotometricLossTest, IdenticalImagesGiveNoL1Gradient) {
  reserve(24, 16);
  const Pair pair = randomPair(24, 16, 3);
  const std::vector<float> photo = setPhoto(pair.photo);
  // Rendering the converted photograph gives differences of exactly zero, provided the kernel
  // unpacks bytes to the same floats. The L1 gradient at its kink must then be 0 and not plus or
  // minus one step. Lambda 0 removes the SSIM term, and the black background removes any opacity
  // gradient.
  setRendering(photo, pair.coverage);
  const float black[3] = {0, 0, 0};
  recordLossGradient(*recorder, buffers, camera, photoBytes, LossWeights{0.0f}, black, true, {}, {});
  recorder->submitAndWait();
  for (float g : transfer->downloadFloats(gradRgb, 3 * pixels())) ASSERT_EQ(g, 0.0f);
  for (float g : transfer->downloadFloats(gradAlpha, pixels())) ASSERT_EQ(g, 0.0f);
  for (float g : transfer->downloadFloats(dSsim, 3 * pixels())) ASSERT_EQ(g, 0.0f);
  EXPECT_EQ(means()[0], 0.0);
}

TEST_F(PhotometricLossTest, GradientMatchesFiniteDifferences) {
  struct Case {
    const char* name;
    float lambda;
    LossFocus focus;
    std::array<float, 3> background;
    bool computeLoss;
  };
  // The values are centre, radius and boost. This ball lies at depth 2 close to the optical axis,
  // so it covers pixels near the middle of the view.
  const LossFocus inFront{{0.05f, -0.02f, 2.0f}, 0.3f, 3.0f};
  const LossFocus behind{{0.0f, 0.0f, -2.0f}, 0.5f, 4.0f};
  const Case cases[] = {
      {"mixed", 0.2f, {}, {0, 0, 0}, true},
      {"L1 only", 0.0f, {}, {0.3f, 0.6f, 0.9f}, false},
      {"SSIM only", 1.0f, {}, {0, 0, 0}, false},
      {"focus ball in front", 0.2f, inFront, {0.2f, 0.1f, 0.7f}, true},
      {"focus ball behind the camera", 0.2f, behind, {0, 0, 0}, false},
  };
  const int W = 21, H = 18;
  const Pair pair = randomPair(W, H, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reserve(W, H);
    const std::vector<float> photo = setPhoto(pair.photo);
    setRendering(pair.rendering, pair.coverage);
    recordLossGradient(*recorder, buffers, camera, photoBytes, LossWeights{c.lambda},
                       c.background.data(), c.computeLoss, c.focus, {});
    recorder->submitAndWait();
    const std::vector<float> grad = transfer->downloadFloats(gradRgb, 3 * pixels());
    const std::vector<float> gradA = transfer->downloadFloats(gradAlpha, pixels());

    const CpuLoss cpu(W, H, photo);
    std::vector<double> weight(pixels(), 1.0);
    bool boosted = false;
    if (c.focus.active())
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          weight[std::size_t(y) * W + x] = focusWeightOf(c.focus, camera, x, y);
          // Guards the test itself: if no pixel weighed more than 2 of the possible 3, the focus
          // case would hardly differ from the plain one.
          boosted = boosted || weight[std::size_t(y) * W + x] > 2.0;
        }
    if (c.focus.active() && c.focus.centre[2] > 0) {
      EXPECT_TRUE(boosted);
    }

    std::vector<double> r(pair.rendering.begin(), pair.rendering.end());
    // For 21 * 18 pixels this is 1 / 1134. The tolerance below is 0.2 % of it, about 1.8e-6.
    const double scale = 1.0 / (3.0 * W * H);  // size of one value's L1 gradient
    std::mt19937 rng(5);
    // Takes the first pixel's three channels, the end of the first row, the last value and the
    // middle one, then 30 random picks. Corners and edges matter because the SSIM window is cut
    // off there. Each pick recomputes the whole SSIM map twice, so checking all 1134 values would
    // be slow.
    std::vector<std::size_t> picks = {0, 1, 2, 3 * std::size_t(W - 1), r.size() - 1, r.size() / 2};
    for (int k = 0; k < 30; ++k) picks.push_back(rng() % r.size());
    for (std::size_t i : picks) {
      const double h = 1e-4, keep = r[i];
      // A central difference, whose error shrinks with the square of h. The step of 1e-4 is far
      // below the 0.02 gap, so the absolute value never changes sign. The original value has to be
      // put back before the next pick.
      r[i] = keep + h;
      const double up = cpu.weighted(r, c.lambda, weight);
      r[i] = keep - h;
      const double down = cpu.weighted(r, c.lambda, weight);
      r[i] = keep;
      EXPECT_NEAR(grad[i], (up - down) / (2 * h), 2e-3 * scale) << "value " << i;
    }

    const bool on = c.background != std::array<float, 3>{0, 0, 0};
    for (std::size_t p = 0; p < pixels(); ++p) {
      // The background shows through with weight 1 - alpha, so opacity receives minus the dot
      // product of colour gradient and background. With background (0.3, 0.6, 0.9) and a gradient
      // g in all channels that is -1.8g. Coverage above 1 or a black background gives 0.
      const double expected = on && pair.coverage[p] <= 1.0f
                                  ? -(grad[3 * p] * c.background[0] + grad[3 * p + 1] * c.background[1] +
                                      grad[3 * p + 2] * c.background[2])
                                  : 0.0;
      ASSERT_NEAR(gradA[p], expected, 1e-9) << "pixel " << p;
    }
  }
}

TEST_F(PhotometricLossTest, FocusBehindTheCameraGivesThePlainGradient) {
  const int W = 16, H = 16;
  const Pair pair = randomPair(W, H, 2);
  const float black[3] = {0, 0, 0};
  std::vector<std::vector<float>> results;
  // The second centre is behind the camera for every pixel's ray, so all weights are 1. Its boost
  // of 5 would show clearly if the depth test failed, and the results have to match exactly.
  for (const LossFocus& focus : {LossFocus{}, LossFocus{{0.1f, 0.1f, -3.0f}, 1.0f, 5.0f}}) {
    reserve(W, H);
    setPhoto(pair.photo);
    setRendering(pair.rendering, pair.coverage);
    recordLossGradient(*recorder, buffers, camera, photoBytes, LossWeights{0.2f}, black, false, focus, {});
    recorder->submitAndWait();
    results.push_back(transfer->downloadFloats(gradRgb, 3 * pixels()));
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(PhotometricLossTest, MaskZeroesGradientsBelowHalf) {
  // A 2 × 2 mask on a 4 × 4 view, one word into its buffer: samples 128 (kept), 127, 255, 0.
  reserve(4, 4);
  const Pair pair = randomPair(4, 4, 9);
  setPhoto(pair.photo);
  setRendering(pair.rendering, pair.coverage);
  // Samples are packed from the lowest byte upwards. The leading word is all ones, so a kernel
  // that ignored the offset would read 255 everywhere and keep every pixel.
  const std::uint32_t words[2] = {0xFFFFFFFFu, 128u | (127u << 8) | (255u << 16) | (0u << 24)};
  GpuBuffer maskBuffer(context, sizeof words, BufferKind::Device, "masks");
  transfer->upload(maskBuffer, words, sizeof words);
  // A background other than black gives opacity a gradient, so the mask's effect on gradAlpha can
  // be seen too.
  const float background[3] = {0.5f, 0.5f, 0.5f};

  std::vector<float> plain, masked, plainA, maskedA;
  for (bool useMask : {false, true}) {
    const LossMask mask = useMask ? LossMask{&maskBuffer, 1, 2, 2} : LossMask{};
    recordLossGradient(*recorder, buffers, camera, photoBytes, LossWeights{0.2f}, background, false, {}, mask);
    recorder->submitAndWait();
    (useMask ? masked : plain) = transfer->downloadFloats(gradRgb, 48);
    (useMask ? maskedA : plainA) = transfer->downloadFloats(gradAlpha, 16);
  }
  for (int p = 0; p < 16; ++p) {
    // Each sample covers 2 * 2 pixels. Pixel 6 is in row 1, column 2 and uses sample 1 (127,
    // dropped); pixel 8 is in row 2, column 0 and uses sample 2 (255, kept).
    const int sample = (p / 4 / 2) * 2 + (p % 4) / 2;
    const bool kept = sample == 0 || sample == 2;
    SCOPED_TRACE("pixel " + std::to_string(p));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(masked[3 * p + c], kept ? plain[3 * p + c] : 0.0f);
    EXPECT_EQ(maskedA[p], kept ? plainA[p] : 0.0f);
    if (kept) {
      // Without this check the comparison would also pass if the plain gradient were zero
      // everywhere.
      EXPECT_NE(plain[3 * p], 0.0f);
    }
  }
}

TEST_F(PhotometricLossTest, RefusesBuffersThatDoNotFitTheView) {
  reserve(16, 8);
  setPhoto(std::vector<std::uint8_t>(3 * 16 * 8, 9));
  const float black[3] = {0, 0, 0};
  const ViewCamera larger = viewOf(32, 8);
  LossBuffers missing = buffers;
  missing.gradRgb = nullptr;
  // The calls pass a view larger than the buffers, a photograph one pixel short and a null buffer.
  // The first gives the byte count that fits the larger view, so the buffer sizes are what is
  // wrong. All three share one recorder, so a refusal must not leave a recording open.
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { recordForwardLoss(*recorder, buffers, larger, 3 * 32 * 8); },
           [&] { recordForwardLoss(*recorder, buffers, camera, photoBytes - 3); },
           [&] { recordLossGradient(*recorder, missing, camera, photoBytes, {}, black, true, {}, {}); }}) {
    EXPECT_THROW(call(), std::logic_error);
    EXPECT_FALSE(recorder->recording());
  }
}

TEST(PsnrFromMse, EdgeValues) {
  struct Case {
    double mse, psnr;
  };
  // PSNR is -10 * log10(mse), capped at 100: 0.01 gives 20 and 1 gives 0, while 1e-12 would give
  // 120 and is cut.
  for (const Case& c : {Case{0.0, 100.0}, Case{1e-12, 100.0}, Case{0.01, 20.0}, Case{1.0, 0.0}}) {
    SCOPED_TRACE(c.mse);
    EXPECT_NEAR(psnrFromMse({0.0, c.mse, 1.0}), c.psnr, 1e-9);
  }
  // NaN has to pass through the cap; a comparison that took it for a small error would report a
  // perfect 100.
  EXPECT_TRUE(std::isnan(psnrFromMse({0.0, std::numeric_limits<double>::quiet_NaN(), 1.0})));
}

}  // namespace
}  // namespace vesk::gs
