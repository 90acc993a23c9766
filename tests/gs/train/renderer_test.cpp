/*
 * Compares the GPU renderer's buffers with a CPU model of the same tiled algorithm, and pins down
 * edge cases with hand-made splats. A test first calls load, which builds a fresh renderer and
 * model sized for its scene, then render, which projects, rasterizes and waits for the GPU. After
 * that the renderer's buffers can be read back through the transfer and held against the CPU
 * results. Most comparisons count the entries outside a tolerance, since a rounding can flip a
 * cutoff for single pixels. The last tests cover requests beyond the reserved sizes or the
 * driver's binding limit.
 */
#include "gs/train/renderer.h"

#include "platform/error.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/split_mix.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"

#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

// Largest |a - b| and how many entries differ by more than tolerance.
struct Diff {
  double largest = 0;
  std::size_t over = 0;
};
// An entry may be off by tolerance + relative * |cpu|: with 1e-6 and 1e-5, a value of 2 may differ
// by 2.1e-5. Differing sizes fail the test, but the common part is still compared without reading
// past either end.
template <typename T>
Diff compare(const std::vector<T>& gpu, const std::vector<T>& cpu, double tolerance, double relative = 0) {
  Diff d;
  EXPECT_EQ(gpu.size(), cpu.size());
  for (std::size_t i = 0; i < std::min(gpu.size(), cpu.size()); ++i) {
    const double e = std::abs(static_cast<double>(gpu[i]) - static_cast<double>(cpu[i]));
    d.largest = std::max(d.largest, e);
    // Written as a negated <= so that a NaN counts as over; e > limit would be false for it. The
    // largest difference does not show NaNs, because std::max keeps the old value.
    if (!(e <= tolerance + relative * std::abs(static_cast<double>(cpu[i])))) ++d.over;
  }
  return d;
}

// The context is shared by reference, while the rest is made anew for each test. The model and
// renderer stay null until load is called.
class RendererTest : public ::testing::Test {
 protected:
  RendererTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  // A renderer reserved for the scene's camera and a model holding the splats.
  void load(const SplatParams& params, const ViewCamera& camera, bool filter = false,
            const std::vector<float>* filter3d = nullptr) {
    // Replacing the renderer also resets its capacities and settings such as dilation, so a test
    // that loads several times carries nothing over.
    renderer = std::make_unique<Renderer>(context, *registry, false);
    renderer->reserve(static_cast<std::uint64_t>(params.count), pixelsOf(camera), tilesAcross(camera),
                      tilesDown(camera));
    model = std::make_unique<ModelBuffers>();
    model->filter3dEnabled = filter;
    model->reserve(context, static_cast<std::uint64_t>(params.count), filter);
    model->upload(*transfer, params, nullptr);
    // Comes after reserve, which sizes the model's buffers for the filter. The sizes passed to the
    // transfer are in bytes, four per float.
    if (filter3d) transfer->upload(model->filter3d, filter3d->data(), filter3d->size() * 4);
  }

  static std::uint64_t pixelsOf(const ViewCamera& camera) {
    // The cast comes first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(camera.width) * camera.height;
  }

  std::vector<float> floats(const GpuBuffer& buffer, std::size_t count) { return transfer->downloadFloats(buffer, count); }
  // Copies count * 4 bytes, so T must be a four-byte type; the tests use 32-bit integers. A count
  // of zero skips the download.
  template <typename T>
  std::vector<T> words(const GpuBuffer& buffer, std::size_t count) {
    std::vector<T> values(count);
    if (count) transfer->download(buffer, values.data(), count * 4);
    return values;
  }

  // Project and rasterize; returns the key count.
  std::uint32_t render(const SplatParams& params, const ViewCamera& camera, int degree,
                       std::array<float, 3> background = {0, 0, 0}, const GpuBuffer* sky = nullptr) {
    const auto n = static_cast<std::uint32_t>(params.count);
    // Projection comes first because rasterize needs its key count, the number of splat-tile
    // overlaps.
    const std::uint32_t keys = renderer->project(*recorder, *model, n, camera, degree);
    renderer->rasterize(*recorder, *model, n, camera, keys, background.data(), sky);
    recorder->submitAndWait();
    return keys;
  }

  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
  std::unique_ptr<ModelBuffers> model;
  std::unique_ptr<Renderer> renderer;
};

TEST_F(RendererTest, ProjectionMatchesTheTiledModel) {
  // 70 x 45: the last tile column and row are partial.
  for (int degree : {0, 3}) {
    SCOPED_TRACE(degree);
    const SyntheticScene scene = makeSyntheticScene(500, 70, 45, 3 + degree);
    load(scene.model, scene.camera);
    const std::uint32_t keys = render(scene.model, scene.camera, degree);
    const TiledProjection cpu = projectTiled(scene.model, scene.camera, degree);
    const std::size_t n = 500;

    // Sizes and positions span a wide range, so they get a relative share on top of the absolute
    // one. Opacity and colour get an absolute bound only.
    EXPECT_EQ(compare(floats(renderer->scales, 3 * n), cpu.scales, 1e-6, 1e-5).over, 0u);
    EXPECT_EQ(compare(floats(renderer->opacity, n), cpu.opacity, 1e-6).over, 0u);
    EXPECT_EQ(compare(floats(renderer->uv, 2 * n), cpu.uv, 1e-3, 1e-5).over, 0u);
    EXPECT_EQ(compare(floats(renderer->conic, 3 * n), cpu.conic, 1e-6, 1e-3).over, 0u);
    EXPECT_EQ(compare(floats(renderer->depth, n), cpu.depth, 1e-6, 1e-6).over, 0u);
    EXPECT_EQ(compare(floats(renderer->rxy, 2 * n), cpu.rxy, 1e-3, 1e-3).over, 0u);
    EXPECT_EQ(compare(floats(renderer->color, 3 * n), cpu.color, 1e-5).over, 0u);
    EXPECT_EQ(compare(words<std::int32_t>(renderer->valid, n), cpu.valid, 0).over, 0u);
    // The depth order gets no tolerance: a single swapped pair of splats fails.
    EXPECT_EQ(words<std::uint32_t>(renderer->sortedByDepth(), n), cpu.depthOrder);

    // Borderline overlap tests may flip by a rounding; the totals must agree closely and the
    // GPU's own bookkeeping exactly.
    EXPECT_NEAR(static_cast<double>(keys), static_cast<double>(cpu.keyCount), 0.01 * cpu.keyCount + 2);
    // The image has 5 x 3 = 15 tiles, so tileOffsets holds 16 entries and the last is the total.
    // The per-splat counts likewise carry the total in entry n, and both must equal what project
    // returned.
    const std::uint32_t T = tilesAcross(scene.camera) * tilesDown(scene.camera);
    EXPECT_EQ(words<std::int32_t>(renderer->tileOffsets, T + 1)[T], static_cast<std::int32_t>(keys));
    EXPECT_EQ(words<std::uint32_t>(renderer->counts, n + 1)[n], keys);
  }
}

TEST_F(RendererTest, ImageMatchesTheTiledModelOnEveryBackground) {
  const SyntheticScene scene = makeSyntheticScene(800, 90, 70, 11);
  std::vector<float> skyCoefficients(48);
  // Sines give the coefficients mixed signs within 0.1, so a swapped or dropped one changes the
  // sky.
  for (std::size_t k = 0; k < skyCoefficients.size(); ++k) skyCoefficients[k] = 0.1f * std::sin(1.7f * k);
  GpuBuffer sky(context, 48 * 4, BufferKind::Device, "sky");
  transfer->upload(sky, skyCoefficients.data(), 48 * 4);

  struct Case {
    const char* what;
    int degree;
    std::array<float, 3> background;
    bool withSky;
  };
  for (const Case& c : {Case{"black, degree 0", 0, {0, 0, 0}, false}, Case{"coloured, degree 3", 3, {0.2f, 0.5f, 0.8f}, false},
                        Case{"sky, degree 1", 1, {0.9f, 0.9f, 0.9f}, true}}) {
    SCOPED_TRACE(c.what);
    load(scene.model, scene.camera);
    render(scene.model, scene.camera, c.degree, c.background, c.withSky ? &sky : nullptr);
    const TiledFrame cpu = renderTiled(scene.model, scene.camera, c.degree, c.background,
                                       c.withSky ? &skyCoefficients : nullptr);
    // P is 6300, so up to 37 of the 18900 colour values and 12 pixels of the other buffers may be
    // off.
    const std::size_t P = 90 * 70;
    // The same steps in the same precision: all but a rounding flip at a cutoff agree closely.
    const Diff rgb = compare(floats(renderer->rgb, 3 * P), cpu.rgb, 1e-5);
    EXPECT_LE(rgb.over, 3 * P / 500);
    // Even a pixel where a cutoff flipped may not move by more than about five of 255 display
    // steps.
    EXPECT_LT(rgb.largest, 0.02);
    EXPECT_LE(compare(floats(renderer->alpha, P), cpu.alpha, 1e-5).over, P / 500);
    EXPECT_LE(compare(floats(renderer->transmittance, P), cpu.transmittance, 1e-5).over, P / 500);
    EXPECT_LE(compare(words<std::int32_t>(renderer->stopIndex, P), cpu.stopIndex, 0).over, P / 500);
    if (c.withSky) {
      EXPECT_EQ(compare(floats(renderer->skyImage, 3 * P), cpu.sky, 1e-5).over, 0u);
    }
  }
}

TEST_F(RendererTest, PacksColoursForDisplayWithAndWithoutALook) {
  const SyntheticScene scene = makeSyntheticScene(300, 40, 33, 5);
  load(scene.model, scene.camera);
  SceneLook offsetOnly;
  offsetOnly.o = {0.3f, -0.2f, 0.1f};
  const SceneLook graded = SceneLook::compose(SceneLook::exposure(0.7), SceneLook::saturation(-0.4));
  const std::vector<const SceneLook*> looks{nullptr, &offsetOnly, &graded};
  for (const SceneLook* look : looks) {
    render(scene.model, scene.camera, 2);
    renderer->toRgba8(*recorder, scene.camera, look);
    recorder->submitAndWait();
    TiledFrame frame;
    const std::size_t P = 40 * 33;
    frame.rgb = floats(renderer->rgb, 3 * P);
    frame.alpha = floats(renderer->alpha, P);
    // The CPU packs the colours the GPU rendered, not its own, so only the packing is compared and
    // rendering differences cannot leak in.
    const std::vector<std::uint32_t> cpu = packFrame(frame, look);
    std::size_t off = 0;
    for (std::size_t p = 0; p < P; ++p)
      for (int shift : {0, 8, 16, 24}) {
        // Takes the four channels apart. Comparing whole words would let a one-step difference in
        // a high byte look huge.
        const int a = static_cast<int>((renderer->rgbaPixels()[p] >> shift) & 0xFF);
        const int b = static_cast<int>((cpu[p] >> shift) & 0xFF);
        // One step in 255 is allowed, as the two sides may round a value near a half differently.
        if (std::abs(a - b) > 1) ++off;
      }
    EXPECT_EQ(off, 0u);
  }
  // Uncovered pixels keep their colour under an offset-only look: no splat in view at all.
  SplatParams empty;
  load(empty, scene.camera);
  render(empty, scene.camera, 0, {0.25f, 0.5f, 1.0f});
  renderer->toRgba8(*recorder, scene.camera, &offsetOnly);
  recorder->submitAndWait();
  // Alpha is zero here, so the offset of (0.3, -0.2, 0.1) must not reach the background colour.
  EXPECT_EQ(renderer->rgbaPixels()[0], packRgba8(0.25f, 0.5f, 1.0f));
  // Red sits in the lowest byte and alpha in the highest. 0.5 * 255 = 127.5 rounds up to 128,
  // which is 0x80.
  EXPECT_EQ(packRgba8(1.0f, 0.5f, 0.0f), 0xFF0080FFu);
}

TEST_F(RendererTest, EmptyViewLeavesBackgroundOnly) {
  SplatParams empty;
  ViewCamera camera;
  camera.width = 17;
  camera.height = 16;  // two tiles
  camera.fx = camera.fy = 20;
  camera.cx = 8.5f;
  camera.cy = 8;
  load(empty, camera);
  // Reserving for zero splats still gives room for 1024, so the buffers are never empty.
  EXPECT_EQ(renderer->splatCapacity(), 1024u);
  // Two tiles need three offsets, the third closing the last tile's range.
  EXPECT_EQ(renderer->tileCapacity(), 3u);
  EXPECT_EQ(render(empty, camera, 3, {0.5f, 0, 0}), 0u);
  EXPECT_GE(renderer->keyCapacity(), 4097u);
  const std::size_t P = 17 * 16;
  // Exact comparisons are fine here: with no splat to blend, the background must come through
  // without any rounding.
  for (float t : floats(renderer->transmittance, P)) ASSERT_EQ(t, 1.0f);
  for (float a : floats(renderer->alpha, P)) ASSERT_EQ(a, 0.0f);
  const std::vector<float> rgb = floats(renderer->rgb, 3 * P);
  for (std::size_t p = 0; p < P; ++p) {
    ASSERT_EQ(rgb[3 * p], 0.5f);
    ASSERT_EQ(rgb[3 * p + 2], 0.0f);
  }
}

// One splat in front of a small camera, with the given tweaks.
SplatParams oneSplat(float z, float opacityLogit, float logScale) {
  SplatParams p;
  // Sizes the groups for one splat first; the assignments below then have to keep the same
  // lengths. The higher colour coefficients keep what resize gives them.
  p.resize(1);
  p.means() = {0, 0, z};
  // Sizes are stored as logarithms and opacity before the sigmoid: a logScale of -2 is a size of
  // about 0.135, and a logit of 2 an opacity of about 0.88.
  p.scales() = {logScale, logScale, logScale};
  p.quats() = {0, 0, 0, 0};  // a zero quaternion is the identity rotation
  p.opacity() = {opacityLogit};
  p.shDc() = {1, 1, 1};
  return p;
}

// At the origin looking down +z, principal point at the centre.
ViewCamera centredCamera(int width, int height, float focal) {
  ViewCamera camera;
  camera.width = width;
  camera.height = height;
  camera.fx = camera.fy = focal;
  camera.cx = 0.5f * static_cast<float>(width);
  camera.cy = 0.5f * static_cast<float>(height);
  return camera;
}

TEST_F(RendererTest, VisibilityEdges) {
  const ViewCamera camera = centredCamera(40, 30, 40);
  struct Case {
    const char* what;
    SplatParams splat;
    int valid;
    bool tiles;
  };
  // Each row after the first changes one argument of the visible splat, so a failure points to one
  // rule. A depth of exactly 0.01 is already too near. For the faint one, 255 * sigmoid(-5.6) is
  // about 0.94.
  const Case cases[] = {
      {"in front", oneSplat(3, 2, -2), 1, true},
      {"behind the camera", oneSplat(-3, 2, -2), 0, false},
      {"at the near plane", oneSplat(0.01f, 2, -2), 0, false},
      {"at most 1/255 opaque", oneSplat(3, -5.6f, -2), 0, false},  // 255·sigmoid(-5.6) < 1
      {"wider than twice the view", oneSplat(3, 2, 1.5f), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.splat, camera);
    const std::uint32_t keys = render(c.splat, camera, 0);
    EXPECT_EQ(words<std::int32_t>(renderer->valid, 1)[0], c.valid);
    EXPECT_EQ(keys > 0, c.tiles);
    // Outputs are written whether or not the splat is drawn.
    EXPECT_TRUE(std::isfinite(floats(renderer->color, 3)[0]));
    // The camera sits at the origin unturned, so depth equals the splat's z, even the negative one
    // behind the camera.
    EXPECT_EQ(floats(renderer->depth, 1)[0], c.splat.means()[2]);
  }
  // A single opaque splat caps alpha at 0.999.
  const SplatParams opaque = oneSplat(3, 12, 0.5f);
  load(opaque, camera);
  render(opaque, camera, 0);
  const std::vector<float> alpha = floats(renderer->alpha, 40 * 30);
  // Row 15, column 20 is at the principal point. Half a pixel off in both directions the uncapped
  // value is still about 0.9995, so the cap decides and the comparison can be exact.
  EXPECT_EQ(alpha[15 * 40 + 20], 0.999f);
  EXPECT_LE(*std::max_element(alpha.begin(), alpha.end()), 0.999f);
}

// A splat flattened to a fraction of a pixel tall (a floor seen edge-on), trained at half its
// photo's size with trainingDilation: drawn at the photo's size with the usual dilation its
// footprint is the training footprint scaled up, not a pixel shorter.
TEST_F(RendererTest, TrainingDilationAtHalfSizeIsTheUsualOneAtFullSize) {
  EXPECT_FLOAT_EQ(trainingDilation(1.0f), kScreenDilation);
  EXPECT_FLOAT_EQ(trainingDilation(0.5f), kScreenDilation);  // never more than the usual
  // At scale 2 the footprints below need a quarter of the usual value. At 8 it is a sixteenth, not
  // a sixty-fourth, so the reduction stops short of 1/scale² there.
  EXPECT_FLOAT_EQ(trainingDilation(8.0f), kScreenDilation / 16.0f);
  SplatParams flat = oneSplat(3, 2, -3);
  // exp(-9) * 64 / 3 is about 0.003 pixels, so practically all of the drawn height comes from
  // dilation.
  flat.scales()[1] = -9.0f;
  const ViewCamera full = centredCamera(64, 48, 64);
  const ViewCamera half = full.rescaled(32, 24);
  // Footprint covariance (a, b, c) from the drawn conic, in the photo's pixels.
  const auto footprint = [&](const ViewCamera& camera, float dilation, float toFull) {
    load(flat, camera);
    // Must be set after load, which replaces the renderer, and before render, which uses it.
    renderer->dilation = dilation;
    render(flat, camera, 0);
    const std::vector<float> q = floats(renderer->conic, 3);
    // The conic is the inverse of the covariance, so inverting the 2 x 2 matrix swaps its diagonal
    // and negates the off-diagonal term. Covariances grow with the square of the scale: 0.075 in
    // half-size pixels becomes 0.3 in the photo's.
    const double det = static_cast<double>(q[0]) * q[2] - static_cast<double>(q[1]) * q[1];
    return std::array<double, 3>{q[2] / det * toFull * toFull, -q[1] / det * toFull * toFull,
                                 q[0] / det * toFull * toFull};
  };
  const auto trained = footprint(half, trainingDilation(2.0f), 2.0f);
  const auto viewed = footprint(full, kScreenDilation, 1.0f);
  // The bound is relative to the width's variance, about 1.4, for all three terms; the
  // off-diagonal one is near zero and could not serve as its own measure.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(trained[k], viewed[k], 1e-3 * std::abs(viewed[0])) << k;
  EXPECT_LT(viewed[2], 0.31);  // the height is almost all dilation
  const auto usual = footprint(half, kScreenDilation, 2.0f);
  EXPECT_GT(usual[2], 1.1);  // trained with 0.3 of its own pixels: four times as tall
}

TEST_F(RendererTest, FilteredActivationWidensAndThins) {
  const SyntheticScene scene = makeSyntheticScene(64, 32, 32, 8);
  const std::size_t n = 64;
  // No filter, a slight one and one that dwarfs the splats; zero still runs with filtering
  // switched on.
  for (float f : {0.0f, 0.05f, 10.0f}) {
    SCOPED_TRACE(f);
    const std::vector<float> filter(n, f);
    load(scene.model, scene.camera, true, &filter);
    render(scene.model, scene.camera, 0);
    const TiledProjection cpu = projectTiled(scene.model, scene.camera, 0, &filter);
    EXPECT_EQ(compare(floats(renderer->scales, 3 * n), cpu.scales, 1e-6, 1e-5).over, 0u);
    // A strong filter can make opacity very small, so the absolute bound is tighter than elsewhere
    // and a relative one is added; otherwise a wrong tiny value could pass.
    EXPECT_EQ(compare(floats(renderer->opacity, n), cpu.opacity, 1e-7, 1e-5).over, 0u);
  }
}

// 200k faint pixel-sized splats over one 16 x 16 tile, so that no pixel finishes early and its
// list is longer than a shader may loop in one go.
SplatParams faintSplatsOverOneTile(const ViewCamera& camera) {
  constexpr int kCount = 200000;
  SplatParams params;
  params.resize(kCount);
  params.shDegree = 0;
  // The fixed state makes the same splats on every run.
  std::uint64_t state = 99;
  auto uniform = [&state] { return static_cast<float>(uniformRandom(state)); };
  for (int i = 0; i < kCount; ++i) {
    const float z = 3.0f + 3.0f * uniform();
    // Picks a random image position and depth and projects it back: x = (u - cx) / fx * z. Every
    // splat centre therefore falls inside the tile.
    const float camPoint[3] = {(camera.width * uniform() - camera.cx) / camera.fx * z,
                               (camera.height * uniform() - camera.cy) / camera.fy * z, z};
    for (int k = 0; k < 3; ++k) {
      float world = 0;
      // Undoes the camera transform: subtracts the translation, then multiplies by the transposed
      // rotation, which is why r runs over rows while k stays fixed.
      for (int r = 0; r < 3; ++r) world += camera.rotation[3 * r + k] * (camPoint[r] - camera.translation[r]);
      params.means()[3 * i + k] = world;
      // A world size of 0.3 * z / fx projects to 0.3 pixels at any depth.
      params.scales()[3 * i + k] = std::log(0.3f * z / camera.fx);
      params.shDc()[3 * i + k] = 2.0f * uniform() - 1.0f;
    }
    params.quats()[4 * i] = 1.0f;
    // The logit of 0.006. 255 * 0.006 = 1.53 is just above the limit of 1 below which a splat is
    // not drawn at all.
    params.opacity()[i] = std::log(0.006f / 0.994f);
  }
  return params;
}

// Also over a list longer than one dispatch walks: its coverage counts every entry.
TEST_F(RendererTest, MeshDepthMatchesTheTiledModel) {
  const SyntheticScene scene = makeSyntheticScene(400, 48, 40, 21);
  // Only the camera of this scene is used; its 16 x 16 image is exactly one tile.
  const ViewCamera oneTile = makeSyntheticScene(1, 16, 16, 5).camera;
  struct Case {
    const char* name;
    SplatParams model;
    ViewCamera camera;
  };
  const Case cases[] = {{"scene", scene.model, scene.camera}, {"long list", faintSplatsOverOneTile(oneTile), oneTile}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::size_t>(c.model.count);
    const std::size_t P = static_cast<std::size_t>(c.camera.width) * c.camera.height;
    load(c.model, c.camera);
    render(c.model, c.camera, 0);
    // 36 bytes are the nine floats per splat that are compared below.
    GpuBuffer prepared(context, n * 36, BufferKind::Device, "prepared");
    GpuBuffer depth(context, P * 4, BufferKind::Device, "mesh_depth");
    GpuBuffer coverage(context, P * 4, BufferKind::Device, "coverage");
    // Takes no key count: it works from the projection and tile lists that render left in the
    // renderer, so render has to come first.
    renderer->rasterizeMeshDepth(*recorder, *model, static_cast<std::uint32_t>(n), c.camera, prepared, depth,
                                 coverage);
    recorder->submitAndWait();
    const TiledProjection p = projectTiled(c.model, c.camera, 0);
    const TiledMeshDepth cpu = rasterizeMeshDepthTiled(c.model, p, binTiles(p, c.camera), c.camera);
    EXPECT_EQ(compare(floats(prepared, 9 * n), cpu.prepared, 1e-3, 1e-3).over, 0u);
    // The bound is strict: up to 18 of 1920 pixels may be off in the scene, but only one of 256 in
    // the single tile.
    EXPECT_LT(compare(floats(depth, P), cpu.depth, 1e-3, 1e-3).over, P / 100);
    EXPECT_LT(compare(floats(coverage, P), cpu.coverage, 2e-3).over, P / 100);
  }
}

TEST_F(RendererTest, RefusesWhatWasNotReserved) {
  const SyntheticScene scene = makeSyntheticScene(10, 32, 24, 1);
  load(scene.model, scene.camera);
  ViewCamera larger = scene.camera;
  larger.width = 64;
  // 2000 and not 11, because a reservation for ten splats is rounded up to a larger capacity.
  EXPECT_EQ(thrownText([&] { renderer->project(*recorder, *model, 2000, scene.camera, 0); }),
            "Renderer::project beyond reserved gaussians");
  EXPECT_EQ(thrownText([&] { renderer->project(*recorder, *model, 10, larger, 0); }), "Renderer: image too large");
  // The refusal comes before any recording begins, so the recorder is left as it was.
  EXPECT_FALSE(recorder->recording());

  RGB8Image fits{32, 24, std::vector<std::uint8_t>(32 * 24 * 3, 7)};
  EXPECT_EQ(thrownText([&] { renderer->setGroundTruth(fits); }), "(nothing thrown)");
  EXPECT_EQ(renderer->groundTruthBytes(), 32u * 24 * 3);
  // One column more than reserved: 792 pixels against 768.
  RGB8Image tooLarge{33, 24, std::vector<std::uint8_t>(33 * 24 * 3, 7)};
  EXPECT_EQ(thrownText([&] { renderer->setGroundTruth(tooLarge); }), "ground truth larger than the reserved pixels");
  // The refused image leaves the size of the accepted one in place.
  EXPECT_EQ(renderer->groundTruthBytes(), 32u * 24 * 3);
}

TEST_F(RendererTest, BindingLimitsGiveTheUserASentence) {
  const std::uint64_t limit = context.info().maxStorageBufferRange;
  if (limit == 0) GTEST_SKIP() << "this driver has no storage binding limit";
  Renderer training(context, *registry, true);
  // The smallest count at which 60 bytes per pixel exceed the limit.
  const std::uint64_t pixels = limit / 60 + 1;
  const std::string pixelText = thrownText([&] { training.reserve(1, pixels, 1, 1); });
  // rfind with position 0 is a prefix test; the numbers that follow depend on the driver.
  EXPECT_EQ(pixelText.rfind("Training images of ", 0), 0u) << pixelText;
  EXPECT_NE(pixelText.find("Lower the training resolution"), std::string::npos);
  // The size is refused before any capacity is recorded, so the renderer does not claim room it
  // lacks.
  EXPECT_EQ(training.pixelCapacity(), 0u);

  // Keys take four bytes, so this is one more than fits. With a limit of 128 MiB that is 33554433
  // keys against 33554432.
  const std::uint64_t keys = limit / 4 + 1;
  EXPECT_EQ(thrownText([&] { training.reserveKeys(keys); }),
            "This view covers " + std::to_string(keys) + " splat-tile overlaps; this GPU's driver binds at most " +
                std::to_string(limit / 4) +
                ". A newer graphics driver may raise that (Intel's older ones stop at 128 MB), or lower the training "
                "resolution or the splat budget.");
  EXPECT_EQ(training.keyCapacity(), 0u);
}

}  // namespace
}  // namespace vesk::gs
