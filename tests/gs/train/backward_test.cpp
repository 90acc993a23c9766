/*
 * Checks the gradients of the splat renderer on a Vulkan device against independent answers: other
 * variants of the same shader, central differences of a CPU reference, or values worked out by
 * hand. Most tests go through the fixture, where load builds a renderer and model sized for the
 * scene, step records and runs a forward and backward pass, and floats reads the resulting buffers
 * back. That order matters, because step uses what load created and a readback only means
 * something after submitAndWait. Tests of a single kernel skip load and step, fill their own
 * buffers and dispatch the kernel by name. Where a comparison could succeed on zeros alone, a
 * separate check demands a nonzero gradient first.
 */
#include "gs/train/renderer.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/split_mix.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

// Shares one set of device objects between load, step and the test bodies. The model and renderer
// stay null until load runs, and a second load replaces both, so buffers of an earlier scene must
// be read before it.
class BackwardTest : public ::testing::Test {
 protected:
  // The recorder is built from *registry, so registry has to be declared above it: members are
  // initialised in declaration order, whatever the order of this list.
  BackwardTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  // Builds a training renderer and uploads the parameters. A null filter3d turns the 3D filter
  // off; otherwise it must hold one float per splat, since its whole size is uploaded at 4 bytes a
  // value.
  void load(const SplatParams& params, const ViewCamera& camera, const std::vector<float>* filter3d = nullptr) {
    renderer = std::make_unique<Renderer>(context, *registry, true);
    // The width is widened before the multiplication, so the pixel count is computed in 64 bits.
    renderer->reserve(static_cast<std::uint64_t>(params.count), std::uint64_t(camera.width) * camera.height,
                      tilesAcross(camera), tilesDown(camera));
    model = std::make_unique<ModelBuffers>();
    model->filter3dEnabled = filter3d != nullptr;
    model->reserve(context, static_cast<std::uint64_t>(params.count), true);
    model->upload(*transfer, params, nullptr);
    if (filter3d) transfer->upload(model->filter3d, filter3d->data(), filter3d->size() * 4);
  }

  // Project, rasterize and the whole backward pass against the test image.
  void step(const SplatParams& params, const ViewCamera& camera, int degree, std::array<float, 3> background,
            const LossWeights& weights = {0.2f, 0.0f, 0.0f}, const LossInputs& inputs = {}) {
    // The first loss weight is set to zero by the test that compares with a pure L1 loss; the
    // second and third are the opacity and scale regularisers.
    const auto n = static_cast<std::uint32_t>(params.count);
    renderer->setGroundTruth(makeTestImage(camera.width, camera.height));
    // The key count returned here is an input of rasterize, and the loss in turn needs the
    // rasterized image, so these three calls cannot be reordered.
    const std::uint32_t keys = renderer->project(*recorder, *model, n, camera, degree);
    renderer->rasterize(*recorder, *model, n, camera, keys, background.data(), nullptr);
    renderer->lossAndBackward(*recorder, *model, n, camera, degree, weights, background.data(), true, inputs);
    // Waiting here lets the callers download gradients right after step returns.
    recorder->submitAndWait();
  }

  std::vector<float> floats(const GpuBuffer& buffer, std::size_t count) { return transfer->downloadFloats(buffer, count); }

  // A reference, so the context is not owned by the fixture and outlives its members' destruction.
  // The owning pointers below are released in reverse order, renderer and model first, the
  // registry last.
  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
  std::unique_ptr<ModelBuffers> model;
  std::unique_ptr<Renderer> renderer;
};

bool close(double a, double b, double tolerance) {
  return std::abs(a - b) <= tolerance * (1.0 + std::max(std::abs(a), std::abs(b)));
}

// Runs one step to get realistic inputs, then repeats only the backward rasterization with each
// variant the device supports and compares every sum with that of the first variant.
TEST_F(BackwardTest, AllRasterizerVariantsGiveTheSameSums) {
  // 70 x 45: partial tiles on the right and at the bottom.
  const SyntheticScene scene = makeSyntheticScene(400, 70, 45, 21);
  load(scene.model, scene.camera);
  step(scene.model, scene.camera, 1, {0.2f, 0.5f, 0.8f});
  const std::size_t n = 400;
  // Copied before the loop below clears dUv, to compare the variant that step itself used with the
  // named ones.
  const std::vector<float> stepUv = floats(renderer->dUv, 2 * n);

  GpuBuffer absGrad(context, 4 * n, BufferKind::Device, "abs_grad");
  struct Sums {
    std::vector<float> uv, conic, opacity, color, abs;
  };
  std::vector<Sums> sums;
  // ABS is the outermost loop so that the results without the absolute sum fill the first half of
  // sums and those with it the second half; firstAbs depends on this.
  for (const char* abs : {"0", "1"})
    for (const char* sg : {"1", "0"})
      for (const char* atomic : {"1", "0"}) {
        const std::string name = std::string("rasterize_backward:SG=") + sg + ",NATIVE_ATOMIC=" + atomic + ",ABS=" + abs;
        SCOPED_TRACE(name);
        // With VESK_FORCE_FALLBACKS the device offers only the portable pair.
        const DeviceInfo& info = context.info();
        // The skip looks at sg and atomic but not at abs, so it drops equally many variants from
        // both halves. Without native atomics, for example, two remain per ABS value, sums has 4
        // entries and firstAbs is 2.
        if ((sg[0] == '1' && !info.subgroupReduce) || (atomic[0] == '1' && !info.nativeFloatAtomics)) continue;
        Renderer& r = *renderer;
        // Every output starts from zero, so that no variant sees the sums left by the one before
        // it. These fills are recorded ahead of the dispatch in the same submission.
        for (GpuBuffer* b : {&r.dUv, &r.dConic, &r.dOpacity, &r.dColor, &absGrad}) recorder->fill(*b, 0);
        std::vector<ComputeBinding> bindings{r.uv, r.conic, r.opacity, r.color, r.sortedIds(), r.tileOffsets,
                                             r.transmittance, r.stopIndex, r.gradRgb, r.gradAlpha, r.dUv, r.dConic,
                                             r.dOpacity, r.dColor};
        // The extra buffer goes last and is bound for ABS=1 alone; for ABS=0 the absGrad read back
        // below is just the zeros of the fill.
        if (abs[0] == '1') bindings.push_back(absGrad);
        r.rasterizeTiles(*recorder, name, bindings, scene.camera, true);
        recorder->submitAndWait();
        sums.push_back({floats(r.dUv, 2 * n), floats(r.dConic, 3 * n), floats(r.dOpacity, n), floats(r.dColor, 3 * n),
                        floats(absGrad, n)});
      }

  ASSERT_FALSE(sums.empty());
  const std::size_t firstAbs = sums.size() / 2;  // as many ABS=1 variants as ABS=0 ones
  double largestUv = 0;
  for (float v : sums[0].uv) largestUv = std::max(largestUv, std::abs(static_cast<double>(v)));
  // If all gradients were zero, every variant would agree trivially.
  ASSERT_GT(largestUv, 0.0);
  for (std::size_t v = 0; v < sums.size(); ++v) {
    SCOPED_TRACE(v);
    // Mismatches are counted, so a broken variant gives one failure instead of thousands.
    std::size_t off = 0;
    auto agree = [&](const std::vector<float>& a, const std::vector<float>& b) {
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!close(a[k], b[k], 1e-4)) ++off;
    };
    agree(sums[v].uv, sums[0].uv);
    agree(sums[v].conic, sums[0].conic);
    agree(sums[v].opacity, sums[0].opacity);
    agree(sums[v].color, sums[0].color);
    // The absolute sums are compared among the ABS=1 variants only, as the first half holds zeros
    // there.
    if (v >= firstAbs) agree(sums[v].abs, sums[firstAbs].abs);
    EXPECT_EQ(off, 0u);
  }
  for (std::size_t k = 0; k < 2 * n; ++k) EXPECT_TRUE(close(stepUv[k], sums[0].uv[k], 1e-4)) << k;
  // The absolute pull is a sum of lengths: never below the length of the summed pull.
  const Sums& withAbs = sums[firstAbs];
  // Pulls of (3, 0) and (0, 4) have an absolute sum of 7 while their summed pull has length 5. The
  // small factor and offset leave room for float rounding when a splat has a single pull and both
  // sides are equal.
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_GE(withAbs.abs[i] * (1 + 1e-4) + 1e-9, std::hypot(withAbs.uv[2 * i], withAbs.uv[2 * i + 1])) << i;
}

TEST_F(BackwardTest, RenderOnlyRendererRefuses) {
  const SyntheticScene scene = makeSyntheticScene(10, 32, 32, 1);
  Renderer viewer(context, *registry, false);
  // An image of 32 x 32 pixels gives 2 x 2 tiles of 16 pixels.
  viewer.reserve(10, 32 * 32, 2, 2);
  ModelBuffers m;
  m.reserve(context, 10, true);
  const float black[3] = {0, 0, 0};
  // The exception is caught by hand because its message is checked as well as its type; FAIL
  // covers the case where the call returns normally.
  try {
    viewer.lossAndBackward(*recorder, m, 10, scene.camera, 0, {}, black, false, {});
    FAIL() << "nothing thrown";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "lossAndBackward on a render-only Renderer");
  }
}

// Runs the scene with and without the 3D filter, and in each case once without and once with the
// regularisers, so that their effect can be told apart from that of the image loss.
TEST_F(BackwardTest, InvisibleSplatsAndUnusedBandsGetNoGradient) {
  SyntheticScene scene = makeSyntheticScene(50, 48, 40, 4);
  // Splat 0 behind the camera: not valid, never drawn. With MCMC's regularisers on it still
  // gets nothing (Adam would make a lone pull a full step), while the splats drawn get the pull.
  const ViewCamera& c = scene.camera;
  const std::array<float, 3> centre = c.centre();
  // The third row of the rotation is the camera's viewing axis in world space, so this puts splat
  // 0 at depth -2 in front of nothing the camera sees.
  for (int k = 0; k < 3; ++k) scene.model.means()[k] = centre[k] - 2.0f * c.rotation[6 + k];
  std::vector<float> filter3d(50, 0.004f);
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "plain");
    load(scene.model, scene.camera, filtered ? &filter3d : nullptr);
    step(scene.model, scene.camera, 0, {0, 0, 0});
    // Baseline for the pull count below: the opacity gradients with both regularisers at zero.
    const std::vector<float> plainOpacity = floats(model->grad[3], 50);
    step(scene.model, scene.camera, 0, {0, 0, 0}, {0.2f, 0.01f, 0.02f});
    // The sizes are 50 splats times 3 means, 4 quaternion components, 3 scales and 45 higher SH
    // coefficients.
    const std::vector<float> means = floats(model->grad[0], 150), quats = floats(model->grad[2], 200);
    const std::vector<float> scales = floats(model->grad[1], 150), rest = floats(model->grad[5], 50 * 45);
    const std::vector<float> opacity = floats(model->grad[3], 50), dOpacity = floats(renderer->dOpacity, 50);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(means[k], 0.0f);
      EXPECT_EQ(scales[k], 0.0f);
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(quats[k], 0.0f);
    EXPECT_EQ(opacity[0], 0.0f);
    // The step renders at degree 0, so the higher bands must stay exactly zero for the drawn
    // splats too, not just for splat 0.
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](float v) { return v == 0.0f; }));
    // Skips the three entries of splat 0 and makes sure the zeros above are not simply the result
    // of an empty backward pass.
    EXPECT_TRUE(std::any_of(means.begin() + 3, means.end(), [](float v) { return v != 0.0f; }));
    int pulled = 0;
    // A nonzero dOpacity marks a splat the view reached. The opacity regulariser adds a positive
    // amount to its logit gradient, because opacity rises with the logit, hence the comparison
    // with the baseline.
    for (int i = 1; i < 50; ++i)
      if (dOpacity[i] != 0.0f && opacity[i] > plainOpacity[i]) ++pulled;
    EXPECT_GT(pulled, 10);
  }

  // No splats at all: the pixel kernels still run and nothing fails.
  SplatParams empty;
  load(empty, scene.camera);
  EXPECT_NO_THROW(step(empty, scene.camera, 0, {0.1f, 0.1f, 0.1f}));
}

// One splat at camera point p with deviation sigma (world units) and a little of every SH band.
void placeSplat(SplatParams& params, int i, const ViewCamera& camera, std::array<float, 3> p, float sigma,
                float logit) {
  // Inverts camera = R * world + t. The inverse of a rotation is its transpose, so r runs down
  // column c of the row-major matrix.
  for (int c = 0; c < 3; ++c) {
    float world = 0;
    for (int r = 0; r < 3; ++r) world += camera.rotation[3 * r + c] * (p[r] - camera.translation[r]);
    params.means()[3 * i + c] = world;
  }
  // Three different axis lengths make the splat's rotation matter; equal ones would leave the
  // quaternion without a gradient. A sigma of 0.5 gives axes of 0.5, 0.3 and 0.4, stored as
  // logarithms.
  const float shape[3] = {1.0f, 0.6f, 0.8f};
  for (int k = 0; k < 3; ++k) params.scales()[3 * i + k] = std::log(sigma * shape[k]);
  // The quaternion is not of unit length (0.81 + 0.04 + 0.09 + 0.01 = 0.95 for splat 0), so the
  // comparison also covers how its length is treated.
  const float q[4] = {0.9f, 0.2f + 0.1f * i, -0.3f, 0.1f};
  for (int k = 0; k < 4; ++k) params.quats()[4 * i + k] = q[k];
  params.opacity()[i] = logit;
  for (int c = 0; c < 3; ++c) params.shDc()[3 * i + c] = 0.3f * (c + 1) - 0.4f * i;
  for (int k = 0; k < 45; ++k) params.shRest()[45 * i + k] = 0.08f * std::sin(1.3f * k + i);
}

// Every gradient entry of a few splats against central differences of the CPU reference's L1
// loss over frozen pixel lists: the clamped projection of a splat beyond the image's side, and
// the view-dependent colour of the highest SH degree.
TEST_F(BackwardTest, FewSplatGradientsMatchTheReference) {
  constexpr int W = 48, H = 40;
  const ViewCamera camera = makeSyntheticScene(1, W, H, 5).camera;
  const float limit = 0.65f * W / camera.fx;  // the projection's clamp on x/z
  struct Case {
    const char* what;
    int degree;
    std::array<float, 3> background;
    std::vector<std::array<float, 5>> splats;  // camera point, deviation, logit
  };
  // The first splat has x/z = 1.15 * limit, past the clamp, and is wide enough to still colour
  // pixels inside the image. The second case puts two splats at different depths, so the nearer
  // one's transmittance enters the gradient of the farther one.
  const std::vector<Case> cases{
      {"centre beyond the clamp limit", 0, {0, 0, 0}, {{1.15f * limit * 4.0f, 0.3f, 4.0f, 0.9f, 1.0f}}},
      {"degree 3, overlapping, coloured background",
       3,
       {0.2f, 0.5f, 0.8f},
       {{0.2f, -0.1f, 3.5f, 0.35f, 0.5f}, {-0.3f, 0.2f, 4.5f, 0.5f, 1.5f}}},
  };
  const RGB8Image image = makeTestImage(W, H);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SplatParams params;
    params.resize(static_cast<std::int64_t>(c.splats.size()));
    // All 45 higher coefficients are stored in both cases, while c.degree decides how many bands
    // are rendered.
    params.shDegree = 3;
    for (std::size_t i = 0; i < c.splats.size(); ++i) {
      const auto& sp = c.splats[i];
      placeSplat(params, static_cast<int>(i), camera, {sp[0], sp[1], sp[2]}, sp[3], sp[4]);
    }
    load(params, camera);
    // With all weights at zero the device's loss is the plain L1 that referenceL1Loss computes.
    step(params, camera, c.degree, c.background, {0.0f, 0.0f, 0.0f});
    const std::array<double, 3> background{c.background[0], c.background[1], c.background[2]};
    PixelLists lists;
    // This call, with true, fills the pixel lists; the calls below pass false and reuse them. Were
    // the lists rebuilt for each shifted value, a splat entering or leaving a pixel would make the
    // loss jump and spoil the difference.
    referenceL1Loss(params, camera, c.degree, image, background, lists, true);
    for (int g = 0; g < kSplatGroupCount; ++g) {
      SCOPED_TRACE(kSplatGroupNames[g]);
      // A reference into params, so each shift is seen by the reference renderer. The device works
      // on the copy uploaded by load and is not affected.
      std::vector<float>& stored = params.groups[g];
      const std::vector<float> gpu = floats(model->grad[g], stored.size());
      std::vector<double> numeric(stored.size());
      double largest = 0;
      for (std::size_t k = 0; k < stored.size(); ++k) {
        const float original = stored[k], h = 2e-4f;
        stored[k] = original + h;
        const double plus = referenceL1Loss(params, camera, c.degree, image, background, lists, false);
        stored[k] = original - h;
        const double minus = referenceL1Loss(params, camera, c.degree, image, background, lists, false);
        // The saved value is put back, not recomputed by adding h, which could leave a rounding
        // error in every later entry.
        stored[k] = original;
        numeric[k] = (plus - minus) / (2.0 * h);
        largest = std::max(largest, std::abs(numeric[k]));
      }
      // At degree 0 the higher SH coefficients have no influence on the loss. Their differences
      // are then zero, and the comparison below holds the device to within 1e-7 of zero.
      if (g != static_cast<int>(SplatGroup::ShRest) || c.degree > 0) {
        EXPECT_GT(largest, 0.0);
      }
      // The tolerance is 3 percent of the group's largest numeric entry, not of each entry, since
      // small entries are dominated by rounding. A largest value of 0.02 allows about 0.0006.
      for (std::size_t k = 0; k < stored.size(); ++k)
        EXPECT_NEAR(gpu[k], numeric[k], 0.03 * largest + 1e-7) << "entry " << k;
    }
  }
}

// The colour's share of the gradients alone (invisible splats, colour gradient given): the
// coefficients and the view direction against central differences of the reference colours,
// with splats in every direction around the camera so that each basis function's slope counts.
TEST_F(BackwardTest, ColourGradientsFollowTheShBasis) {
  constexpr int kCount = 60;
  SyntheticScene scene = makeSyntheticScene(kCount, 32, 32, 12);
  SplatParams& params = scene.model;
  const std::array<float, 3> centre = scene.camera.centre();
  std::vector<float> dColor(3 * kCount), activated(3 * kCount);
  for (int i = 0; i < kCount; ++i) {
    // A spiral over the sphere: the height cos(b) falls in even steps from 0.983 for splat 0 to
    // -0.983 for splat 59, while the angle a turns by 2.4 radians each time.
    const float a = 2.4f * i, b = std::acos(1.0f - 2.0f * (i + 0.5f) / kCount);
    const float dir[3] = {std::sin(b) * std::cos(a), std::sin(b) * std::sin(a), std::cos(b)};
    for (int k = 0; k < 3; ++k) {
      params.means()[3 * i + k] = centre[k] + 3.0f * dir[k];
      dColor[3 * i + k] = std::sin(0.7f * (3 * i + k));
      // The kernel is dispatched without the pass that activates the scales, so it is handed their
      // exponentials directly.
      activated[3 * i + k] = std::exp(params.scales()[3 * i + k]);
    }
    params.shDc()[3 * i] = -6.0f;  // red clamped to 0 well past the kink: no gradient through it
  }
  for (int degree : {1, 2, 3}) {
    SCOPED_TRACE(degree);
    ModelBuffers m;
    m.reserve(context, kCount, true);
    m.upload(*transfer, params, nullptr);
    auto device = [&](const std::vector<float>& values, const char* name) {
      // At least one float is allocated, so an empty vector still yields a buffer that can be
      // bound.
      GpuBuffer b(context, 4 * std::max<std::size_t>(values.size(), 1), BufferKind::Device, name);
      if (!values.empty()) transfer->upload(b, values.data(), 4 * values.size());
      return b;
    };
    GpuBuffer scales = device(activated, "scales"), dc = device(dColor, "d_color");
    // Zero position and conic gradients and a zero valid flag close the path through the
    // projection. What reaches the means can then only come from the colour's dependence on the
    // view direction.
    GpuBuffer dUv = device(std::vector<float>(2 * kCount, 0.0f), "d_uv");
    GpuBuffer dConic = device(std::vector<float>(3 * kCount, 0.0f), "d_conic");
    GpuBuffer valid = device(std::vector<float>(kCount, 0.0f), "valid");
    // Filled with ones so that the zeros expected at the end prove the kernel wrote them.
    GpuBuffer dScales = device(std::vector<float>(3 * kCount, 1.0f), "d_scales");
    Renderer r(context, *registry, true);
    // This renderer only supplies the push constants, so nothing is reserved on it.
    const PreprocessConstants pc = r.preprocessConstants(scene.camera, kCount, degree);
    recorder->dispatch("preprocess_backward",
                       {m.params[0], m.params[2], scales, m.params[4], m.params[5], dUv, dConic, dc, valid, m.grad[0],
                        m.grad[2], dScales, m.grad[4], m.grad[5]},
                       &pc, sizeof pc, kCount);
    recorder->submitAndWait();

    // The loss whose gradient this is: Σ d_color · colour.
    auto loss = [&]() {
      // Projects again on every call, because the caller shifts one entry of params between calls.
      const std::vector<ReferenceSplat> splats = projectReference(params, scene.camera, degree);
      double sum = 0;
      for (int i = 0; i < kCount; ++i)
        for (int c = 0; c < 3; ++c) sum += dColor[3 * i + c] * splats[i].colour[c];
      return sum;
    };
    // The remaining groups, scales, rotation and opacity, have no effect on a splat's colour.
    for (SplatGroup group : {SplatGroup::Means, SplatGroup::ShDc, SplatGroup::ShRest}) {
      const int g = static_cast<int>(group);
      SCOPED_TRACE(kSplatGroupNames[g]);
      std::vector<float>& stored = params.groups[g];
      const std::vector<float> gpu = floats(m.grad[g], stored.size());
      for (std::size_t k = 0; k < stored.size(); ++k) {
        const float original = stored[k], h = 1e-3f;
        stored[k] = original + h;
        const double plus = loss();
        stored[k] = original - h;
        const double minus = loss();
        stored[k] = original;
        EXPECT_NEAR(gpu[k], (plus - minus) / (2.0 * h), 2e-4) << "entry " << k;
      }
    }
    // Invisible: no rotation or scale gradient.
    const std::vector<float> quats = floats(m.grad[2], 4 * kCount), sc = floats(dScales, 3 * kCount);
    EXPECT_TRUE(std::all_of(quats.begin(), quats.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(sc.begin(), sc.end(), [](float v) { return v == 0.0f; }));
  }
}

// Activated scale and opacity from the stored values, in double, as the renderer activates them.
struct Activated {
  double s[3];
  double opacity;
  double plainS[3];       // without the filter
  double plainOpacity;
};
// With the filter, each axis becomes sqrt(s² + filter²) and the opacity shrinks by the product of
// s over the new axis. For s = 3 on all axes and a filter of 4, each axis becomes 5 and the factor
// is 0.6³ = 0.216, so a logit of 0 gives 0.108 instead of 0.5.
Activated activate(const double l[3], double logit, double filter, bool filtered) {
  Activated a{};
  double ratio = 1;
  for (int k = 0; k < 3; ++k) {
    const double s = std::exp(l[k]);
    a.s[k] = filtered ? std::sqrt(s * s + filter * filter) : s;
    a.plainS[k] = s;
    ratio *= s / a.s[k];
  }
  a.plainOpacity = 1.0 / (1.0 + std::exp(-logit));
  a.opacity = a.plainOpacity * (filtered ? ratio : 1.0);
  return a;
}

TEST_F(BackwardTest, ActivationGradientsFollowTheActivation) {
  const SyntheticScene scene = makeSyntheticScene(120, 64, 48, 8);
  std::vector<float> filter3d(120);
  // Seven filter sizes from 0.002 to 0.062, so splats are affected to different degrees.
  for (std::size_t i = 0; i < filter3d.size(); ++i) filter3d[i] = 0.002f + 0.01f * static_cast<float>(i % 7);
  struct Case {
    bool filtered;
    float opacityReg, scaleReg;
  };
  for (const Case& c : {Case{false, 0, 0}, Case{false, 0.01f, 0.02f}, Case{true, 0, 0}, Case{true, 0.01f, 0.02f}}) {
    SCOPED_TRACE(std::to_string(c.filtered) + " " + std::to_string(c.opacityReg));
    load(scene.model, scene.camera, c.filtered ? &filter3d : nullptr);
    step(scene.model, scene.camera, 0, {0, 0, 0}, {0.2f, c.opacityReg, c.scaleReg});
    // The renderer's buffers hold gradients for the activated values, the model's those for the
    // stored ones. The test derives the second pair from the first.
    const std::vector<float> dScales = floats(renderer->dScales, 360), dOpacity = floats(renderer->dOpacity, 120);
    const std::vector<float> gScales = floats(model->grad[1], 360), gLogit = floats(model->grad[3], 120);
    for (std::size_t i = 0; i < 120; ++i) {
      double l[3];
      for (int k = 0; k < 3; ++k) l[k] = scene.model.scales()[3 * i + k];
      const double logit = scene.model.opacity()[i];
      // Chain rule by central differences of the activation: d_act · ∂act/∂raw, the
      // regularisers pulling on the unfiltered opacity and scales of the splats the view reached.
      const double seen = dOpacity[i] != 0.0f ? 1.0 : 0.0;
      // Treats the device's activated gradients as constants, so the slope of v along a stored
      // value is exactly the chain rule. With the filter a log scale moves the opacity as well,
      // and this sum includes that share.
      auto pull = [&](const Activated& a) {
        double v = dOpacity[i] * a.opacity + seen * c.opacityReg * a.plainOpacity;
        for (int k = 0; k < 3; ++k) v += dScales[3 * i + k] * a.s[k] + seen * c.scaleReg * a.plainS[k];
        return v;
      };
      const double h = 1e-5;
      // Entries 0 to 2 shift one log scale each, entry 3 the logit.
      for (int k = 0; k < 4; ++k) {
        double lp[3] = {l[0], l[1], l[2]}, lm[3] = {l[0], l[1], l[2]};
        double logitP = logit, logitM = logit;
        if (k < 3) {
          lp[k] += h;
          lm[k] -= h;
        } else {
          logitP += h;
          logitM -= h;
        }
        const double numeric = (pull(activate(lp, logitP, filter3d[i], c.filtered)) -
                                pull(activate(lm, logitM, filter3d[i], c.filtered))) / (2 * h);
        const double gpu = k < 3 ? gScales[3 * i + k] : gLogit[i];
        EXPECT_NEAR(gpu, numeric, 1e-4 * (1 + std::abs(numeric))) << "splat " << i << " entry " << k;
      }
    }
  }
}

// Compares the longest axis with the middle one in log space and expects a push only beyond a
// ratio of 5, log(5) ≈ 1.61. For {0, 3, 0.5} the gap is 2.5, so the longest axis gets +weight,
// which descent shortens, and the middle one -weight. For {1, 0, 0.5} the gap of 0.5 yields
// nothing.
TEST_F(BackwardTest, NeedlesAreShortenedAndDiscsLeftAlone) {
  struct Case {
    std::array<float, 3> logScales;
    std::array<float, 3> change;  // in units of the weight
  };
  const std::vector<Case> cases{{{0, 0, 2}, {0, -1, 1}},  // equal shorter axes: the later is the middle one
                                {{2, 2, 0}, {0, 0, 0}},   // a disc
                                {{0, 3, 0.5f}, {0, 1, -1}},
                                {{1, 0, 0.5f}, {0, 0, 0}},   // within the ratio
                                {{0, 0, 2}, {0, 0, 0}}};     // a needle this view did not reach
  const std::uint32_t n = static_cast<std::uint32_t>(cases.size());
  std::vector<float> logScales;
  for (const Case& c : cases) logScales.insert(logScales.end(), c.logScales.begin(), c.logScales.end());
  GpuBuffer scales(context, 4 * logScales.size(), BufferKind::Device, "scales");
  GpuBuffer grad(context, 4 * logScales.size(), BufferKind::Device, "grad");
  transfer->upload(scales, logScales.data(), 4 * logScales.size());
  transfer->fill(grad, 0);
  std::vector<float> reached(n, 0.5f);
  // The last case repeats the scales of the first with a zero opacity gradient, so only that mark
  // can explain the different result.
  reached.back() = 0.0f;
  GpuBuffer dOpacity(context, 4 * n, BufferKind::Device, "d_opacity");
  transfer->upload(dOpacity, reached.data(), 4 * n);
  // The fields are read by the shader as raw bytes, so their order and types must match its push
  // constants.
  const struct {
    std::uint32_t n;
    float limit, weight;
  } push{n, std::log(5.0f), 0.25f};
  recorder->dispatch("needle_backward", {scales, grad, dOpacity}, &push, sizeof push, n);
  recorder->submitAndWait();
  const std::vector<float> got = floats(grad, logScales.size());
  // Exact equality works because 0.25 times -1, 0 or 1 has no rounding.
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[3 * i + k], 0.25f * cases[i].change[k]) << i << " axis " << k;
}

// A tile whose list is longer than a shader may loop in one go, of faint splats so that no pixel
// finishes early and every entry counts: many pixel-sized ones, and fewer wide ones that reach
// every column, so that each entry is summed by every lane of the tile. The image must match
// the CPU model and every splat, the last of the list too, get its colour gradient.
TEST_F(BackwardTest, LongTileListsAreWalkedToTheEnd) {
  constexpr int W = 16, H = 16;
  struct Case {
    const char* name;
    int count;
    float sigmaPixels, alpha;
  };
  const Case cases[] = {{"pixel-sized", 200000, 0.3f, 0.006f}, {"tile-wide", 1000, 7.0f, 0.012f}};
  const ViewCamera camera = makeSyntheticScene(1, W, H, 5).camera;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplatParams params;
    params.resize(c.count);
    params.shDegree = 0;
    std::uint64_t state = 99;
    auto uniform = [&state] { return static_cast<float>(uniformRandom(state)); };
    for (int i = 0; i < c.count; ++i) {
      const float z = 3.0f + 3.0f * uniform();
      // Draws a pixel position evenly over the image and takes it back to the camera space point
      // at depth z.
      const float camPoint[3] = {(W * uniform() - camera.cx) / camera.fx * z,
                                 (H * uniform() - camera.cy) / camera.fy * z, z};
      for (int k = 0; k < 3; ++k) {
        float world = 0;
        for (int r = 0; r < 3; ++r) world += camera.rotation[3 * r + k] * (camPoint[r] - camera.translation[r]);
        params.means()[3 * i + k] = world;
        // Scaling by z / fx cancels the perspective, so a splat covers sigmaPixels at depth 3 as
        // well as at depth 6.
        params.scales()[3 * i + k] = std::log(c.sigmaPixels * z / camera.fx);
        params.shDc()[3 * i + k] = 2.0f * uniform() - 1.0f;
      }
      params.quats()[4 * i] = 1.0f;
      params.opacity()[i] = std::log(c.alpha / (1.0f - c.alpha));
    }
    load(params, camera);
    step(params, camera, 0, {0, 0, 0});

    const TiledProjection projection = projectTiled(params, camera, 0);
    const TileBins bins = binTiles(projection, camera);
    // The image is a single tile, so a key count near the splat count shows that the list really
    // is as long as intended.
    ASSERT_GT(bins.keys.size(), 0.95 * c.count);
    const TiledFrame cpu = rasterizeTiled(projection, bins, camera, {0, 0, 0});
    const std::vector<float> rgb = floats(renderer->rgb, 3 * W * H), T = floats(renderer->transmittance, W * H);
    double largestRgb = 0, largestT = 0;
    for (int k = 0; k < 3 * W * H; ++k) largestRgb = std::max(largestRgb, std::abs(double(rgb[k]) - cpu.rgb[k]));
    for (int p = 0; p < W * H; ++p) {
      ASSERT_GT(cpu.transmittance[p], 0.0001f) << "a pixel finished early: the fixture walks less than its list";
      largestT = std::max(largestT, std::abs(double(T[p]) - cpu.transmittance[p]));
    }
    EXPECT_LT(largestRgb, 1e-3);
    EXPECT_LT(largestT, 1e-4);

    // Colour gradient of each splat: its blend weight at every pixel times the pixel's gradient.
    const std::vector<float> gradRgb = floats(renderer->gradRgb, 3 * W * H);
    std::vector<double> expected(3 * c.count, 0.0);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int p = y * W + x;
        float t = 1.0f;
        // Walks the tile's whole list in order for each pixel, with t the light left after the
        // splats before. Two splats of alpha 0.01 get weights 0.01 and 0.99 * 0.01 = 0.0099.
        for (std::size_t e = 0; e < bins.ids.size(); ++e) {
          const std::uint32_t g = bins.ids[e];
          const float dx = x + 0.5f - projection.uv[2 * g], dy = y + 0.5f - projection.uv[2 * g + 1];
          const float* q = &projection.conic[3 * g];
          const float power = -0.5f * (q[0] * dx * dx + 2.0f * q[1] * dx * dy + q[2] * dy * dy);
          const float a = std::min(0.999f, projection.opacity[g] * std::exp(power));
          // Skipped entries leave t unchanged as well. The alpha cap and this cutoff have to match
          // the shader's, or the expected weights drift apart along the list.
          if (power > 0.0f || a < 0.003921569f) continue;
          for (int k = 0; k < 3; ++k) expected[3 * g + k] += static_cast<double>(a * t) * gradRgb[3 * p + k];
          t *= 1.0f - a;
        }
      }
    const std::vector<float> dColor = floats(renderer->dColor, 3 * c.count);
    double largest = 0;
    for (double v : expected) largest = std::max(largest, std::abs(v));
    ASSERT_GT(largest, 0.0);
    std::size_t off = 0;
    // Written as a negated comparison so that a NaN from the device counts as a mismatch.
    for (std::size_t k = 0; k < expected.size(); ++k)
      if (!(std::abs(dColor[k] - expected[k]) <= 1e-3 * largest)) ++off;
    EXPECT_EQ(off, 0u) << "of " << expected.size() << " colour gradients";
  }
}

}  // namespace
}  // namespace vesk::gs
