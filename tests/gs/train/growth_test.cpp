/*
 * Checks how a splat set grows: first the host functions densifyVanilla and resetOpacity on small
 * hand-made splats, then the gradient statistics kernels and whole densifySplats calls on a Vulkan
 * device. makeSplats writes a splat's index into its colour and namedMoments marks the moments the
 * same way, so a test can read from the result which splat went where. densifyVanilla advances the
 * caller's random state, which lets a test replay the draws and predict where children land. On
 * the GPU side, inputs go up through Transfer, a dispatch is recorded, submitAndWait runs it, and
 * results are downloaded for comparison.
 */
#include "gs/train/growth.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/train/split_mix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

constexpr float kFaint = -8.0f;  // sigmoid(-8) = 0.00034, below the prune limit

// One hand-made splat; its colour (every SH value) tells it apart after growth.
struct HandSplat {
  std::array<float, 3> mean{0.0f, 0.0f, 0.0f};
  // Natural logarithm of the size, used for the three axes alike: exp(-3) is about 0.05, far below
  // the clone limit of 1 in baseParams.
  float logScale = -3.0f;
  // Opacity before the sigmoid, so the default 0 means an opacity of 0.5, which pruning leaves
  // alone.
  float logit = 0.0f;
  float gradient = 0.0f;  // mean gradient: stored as sum with one hit
  std::array<float, 4> quat{1.0f, 0.0f, 0.0f, 0.0f};
};

SplatParams makeSplats(const std::vector<HandSplat>& splatList) {
  SplatParams p;
  // Has to come first: the accessors below are indexed directly, which does not grow the arrays.
  p.resize(static_cast<std::int64_t>(splatList.size()));
  for (std::size_t i = 0; i < splatList.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      p.means()[3 * i + k] = splatList[i].mean[k];
      p.scales()[3 * i + k] = splatList[i].logScale;
      p.shDc()[3 * i + k] = static_cast<float>(i);
    }
    for (int k = 0; k < 4; ++k) p.quats()[4 * i + k] = splatList[i].quat[k];
    p.opacity()[i] = splatList[i].logit;
    for (int k = 0; k < 45; ++k) p.shRest()[45 * i + k] = static_cast<float>(i);
  }
  return p;
}

// Moments that name their splat: every value of splat i is i + 1 (m) and -(i + 1) (v).
SplatMoments namedMoments(std::size_t n) {
  SplatMoments m;
  m.resize(static_cast<std::int64_t>(n));
  for (int g = 0; g < kSplatGroupCount; ++g)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < kSplatGroupFloats[g]; ++k) {
        // The + 1 keeps splat 0 apart from cleared moments, and the opposite signs of m and v
        // reveal a mix-up of the two.
        m.m[g][kSplatGroupFloats[g] * i + k] = static_cast<float>(i + 1);
        m.v[g][kSplatGroupFloats[g] * i + k] = -static_cast<float>(i + 1);
      }
  return m;
}

std::vector<float> gradientsOf(const std::vector<HandSplat>& splatList) {
  std::vector<float> g;
  for (const HandSplat& s : splatList) g.push_back(s.gradient);
  return g;
}

// The colour (original index) of every splat, in order.
std::vector<int> colours(const SplatParams& p) {
  std::vector<int> out;
  for (std::int64_t i = 0; i < p.count; ++i) out.push_back(static_cast<int>(p.shDc()[3 * i]));
  return out;
}

// The size limits scale with sceneScale, 0.01 of it for cloning and 0.1 of it for pruning, so
// changing it shifts the expectations of the tests below.
DensifyParams baseParams() {
  DensifyParams p;
  p.threshold = 0.0002f;
  p.sceneScale = 100.0f;  // clone limit 1, prune-size limit 10
  return p;
}

// Survivors keep their old order, then come the clones, then the children of split splats. Five
// splats become six: the clone adds one, the split replaces one by two, and the faint one goes.
// Splat 1 shows that a size equal to the clone limit still clones.
TEST(DensifyVanilla, ClonesSmallSplitsLargePrunesFaintInOrder) {
  // Splat 2's quaternion (2 * half, 0, 0, 2 * half) has length 2, so the expected positions come
  // out only if the rotation is normalised before use.
  const float half = std::sqrt(0.5f);
  const std::vector<HandSplat> splatList{
      {{0, 0, 0}, -3.0f, 0.0f, 0.0002f},                                   // exactly the threshold: stays
      {{1, 0, 0}, 0.0f, 0.0f, 0.001f},                                     // scale exactly the clone limit
      {{2, 0, 0}, std::log(5.0f), 0.0f, 0.001f, {2 * half, 0, 0, 2 * half}},  // large, turned 90° about z
      {{3, 0, 0}, -3.0f, kFaint, 0.0f},                                    // faint
      {{4, 0, 0}, -3.0f, 0.0f, 0.0f},
  };
  SplatParams splats = makeSplats(splatList);
  SplatMoments moments = namedMoments(splatList.size());
  const std::vector<float> hits(splatList.size(), 1.0f);
  std::uint64_t rng = 42;
  // Runs alongside rng from the same seed to replay the draws made inside densifyVanilla.
  std::uint64_t expectedRng = rng;

  const DensifyCounts counts = densifyVanilla(splats, moments, gradientsOf(splatList), hits, baseParams(), rng);

  EXPECT_EQ(counts, (DensifyCounts{1, 1, 1}));
  ASSERT_EQ(splats.count, 6);
  EXPECT_TRUE(splats.consistent());
  EXPECT_EQ(colours(splats), (std::vector<int>{0, 1, 4, 1, 2, 2}));
  // Kept splats keep their moments; the copy and the children start from zero.
  const std::vector<float> expectedM{1, 2, 5, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    // Together the two checks cover the first float of group 0 and the last float a splat has in
    // group 5. For cleared moments -expectedM is -0.0, which compares equal to 0.
    EXPECT_EQ(moments.m[0][3 * i], expectedM[i]) << i;
    EXPECT_EQ(moments.v[5][45 * i + 44], -expectedM[i]) << i;
  }
  EXPECT_EQ(splats.means()[9], 1.0f);  // the clone stands on its source

  // Children: a third of the parent's size smaller by 1.6, moved by R(q)·(nx·s, ny·s, nz·s)
  // with the normal samples drawn z first; R turns x into y and y into -x.
  const float childScale = std::log(5.0f / 1.6f);
  for (int child = 0; child < 2; ++child) {
    // Declarators are evaluated left to right, so the draws happen as z, y, x. As arguments of one
    // function call their order would be open, and the match could break.
    const double nz = normalSample(expectedRng), ny = normalSample(expectedRng), nx = normalSample(expectedRng);
    const std::size_t c = 4 + child;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(splats.scales()[3 * c + k], childScale, 1e-6);
    // The scaled sample (5nx, 5ny, 5nz) turned by 90° about z is (-5ny, 5nx, 5nz), added to the
    // parent's mean (2, 0, 0).
    EXPECT_NEAR(splats.means()[3 * c + 0], 2.0 - 5.0 * ny, 1e-5);
    EXPECT_NEAR(splats.means()[3 * c + 1], 5.0 * nx, 1e-5);
    EXPECT_NEAR(splats.means()[3 * c + 2], 5.0 * nz, 1e-5);
    EXPECT_EQ(splats.opacity()[c], 0.0f);
  }
  // Equal states mean that six normal samples were drawn, three for each child, and that cloning
  // and pruning drew none.
  EXPECT_EQ(rng, expectedRng);
}

TEST(DensifyVanilla, CapSizeAndFocusRules) {
  FocusRegion region;
  region.radius = 1.0f;
  region.targetShare = 0.5f;
  FocusRegion full = region;
  full.targetShare = 0.3f;  // one of three splats inside already meets it

  struct Case {
    const char* what;
    std::vector<HandSplat> splatList;
    // 0 sets no limit: the split row and the focus rows grow with it.
    std::uint64_t cap;
    bool pruneLarge;
    // Points at region or full above; null means no focus.
    const FocusRegion* focus;
    std::vector<int> colours;
    // Cloned, split, pruned. A split splat counts once and its pruned children one each, hence {0,
    // 1, 2} for the faint one.
    DensifyCounts counts;
  };
  // In the focus rows the threshold 0.0002 lies between the gradients 0.00006 inside and 0.00024
  // outside. With region, one splat of three inside falls short of the share 0.5, so the boost
  // must lift the first gradient over the threshold and the damping must hold the second back:
  // splat 0 is cloned. With full, 0.333 meets 0.3, the plain gradients decide and splat 1 is
  // cloned. In the row with the cap reached, the place of the pruned splat is not filled in the
  // same call.
  const std::vector<Case> cases{
      {"room for one: the largest gradient grows",
       {{{}, -3.0f, 0.0f, 0.0003f}, {{}, -3.0f, 0.0f, 0.0009f}, {{}, -3.0f, 0.0f, 0.0006f}},
       4, false, nullptr, {0, 1, 2, 1}, {1, 0, 0}},
      {"cap reached: nothing grows, pruning still runs",
       {{{}, -3.0f, 0.0f, 0.001f}, {{}, -3.0f, kFaint, 0.0f}},
       2, false, nullptr, {0}, {0, 0, 1}},
      {"oversized pruned only with pruneLarge",
       {{{}, std::log(20.0f), 0.0f, 0.0f}, {{}, -3.0f, 0.0f, 0.0f}},
       0, false, nullptr, {0, 1}, {0, 0, 0}},
      {"oversized pruned with pruneLarge",
       {{{}, std::log(20.0f), 0.0f, 0.0f}, {{}, -3.0f, 0.0f, 0.0f}},
       0, true, nullptr, {1}, {0, 0, 1}},
      // Beyond the scene scale (100) from the centre the limit is a tenth of the distance.
      {"far splats may be as large as their distance",
       {{{300, 0, 0}, std::log(20.0f), 0.0f, 0.0f}, {{0, 300, 0}, std::log(40.0f), 0.0f, 0.0f},
        {{50, 0, 0}, std::log(20.0f), 0.0f, 0.0f}, {{0, 0, -120}, std::log(11.0f), 0.0f, 0.0f}},
       0, true, nullptr, {0, 3}, {0, 0, 2}},
      {"a faint split splat loses both children",
       {{{}, std::log(5.0f), kFaint, 0.001f}, {{}, -3.0f, 0.0f, 0.0f}},
       0, false, nullptr, {1}, {0, 1, 2}},
      {"focus boosts inside and damps outside",
       {{{0, 0, 0}, -3.0f, 0.0f, 0.00006f}, {{10, 0, 0}, -3.0f, 0.0f, 0.00024f}, {{10, 0, 0}, -3.0f, 0.0f, 0.0f}},
       0, false, &region, {0, 1, 2, 0}, {1, 0, 0}},
      {"a region holding its share is ignored",
       {{{0, 0, 0}, -3.0f, 0.0f, 0.00006f}, {{10, 0, 0}, -3.0f, 0.0f, 0.00024f}, {{10, 0, 0}, -3.0f, 0.0f, 0.0f}},
       0, false, &full, {0, 1, 2, 1}, {1, 0, 0}},
      {"no splats", {}, 0, true, nullptr, {}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // densifyVanilla changes splats and moments in place, so each row builds its own.
    SplatParams splats = makeSplats(c.splatList);
    SplatMoments moments = namedMoments(c.splatList.size());
    DensifyParams params = baseParams();
    params.splatCap = c.cap;
    // Worked limits for the far splats: at distance 300 it is 30, so size 20 stays and 40 goes; at
    // 50 it is still 10, so 20 goes; at 120 it is 12, so 11 stays.
    params.pruneLarge = c.pruneLarge;
    params.focus = c.focus;
    std::uint64_t rng = 1;
    const DensifyCounts counts =
        densifyVanilla(splats, moments, gradientsOf(c.splatList), std::vector<float>(c.splatList.size(), 1.0f),
                       params, rng);
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(colours(splats), c.colours);
    EXPECT_TRUE(splats.consistent());
  }
}

TEST(ResetOpacity, CapsOpacitiesAndClearsOnlyTheirMoments) {
  SplatParams splats = makeSplats({{{}, -3.0f, kFaint}, {{}, -3.0f, 0.0f}, {{}, -3.0f, 3.0f}});
  SplatMoments moments = namedMoments(3);
  resetOpacity(splats, moments, 0.01f);
  // About -4.595. The cap works as a minimum on the logits: 0 and 3 drop to it, while -8 is
  // already lower and stays.
  const float cap = static_cast<float>(std::log(0.01 / 0.99));
  EXPECT_EQ(splats.opacity(), (std::vector<float>{kFaint, cap, cap}));
  for (int i = 0; i < 3; ++i) {
    // Group 3 holds the opacity moments. They are cleared for splat 0 too, although its opacity
    // did not change.
    EXPECT_EQ(moments.m[3][i], 0.0f);
    EXPECT_EQ(moments.v[3][i], 0.0f);
    EXPECT_EQ(moments.m[0][3 * i], static_cast<float>(i + 1));
  }
}

// GPU side: the statistics kernels against the same maths on the host, and one growth call
// through the model buffers.
class GrowthGpuTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared below, whatever the order here.
  // registry must stay declared before recorder, which is built from it and is destroyed before
  // it.
  GrowthGpuTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  // Makes a device buffer of exactly the size of values and fills it. T has to match what the
  // kernel reads: floats for gradients, 32-bit integers for valid.
  template <typename T>
  GpuBuffer buffer(const std::vector<T>& values, const char* name) {
    GpuBuffer b(context, values.size() * sizeof(T), BufferKind::Device, name);
    transfer->upload(b, values.data(), values.size() * sizeof(T));
    return b;
  }

  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
};

// Handed to the kernel as raw bytes, so the order and width of the fields are an interface with
// grad_stats. Flags travel as 32-bit 0 or 1, since a C++ bool is usually one byte.
struct GradStatsPush {
  std::uint32_t n, vanilla;
  float halfW, halfH;
  std::uint32_t skipZero;
};
// The four-float arrays come first, at offsets 0 and 16, which meets the 16-byte alignment std430
// asks of four-component vectors without padding.
struct GradStatsFocusPush {
  std::array<float, 4> focus, intrinsics;
  float halfW, halfH, boost;
  std::uint32_t n, vanilla, skipZero;
};
// One ready scale replaces halfW and halfH, and focusOn lets the same kernel run with or without
// the focus weight.
struct GradStatsAbsPush {
  std::array<float, 4> focus, intrinsics;
  float boost, scale;
  std::uint32_t n, focusOn, skipZero;
};

// The loss's focus weight at a projected centre, written out again for the comparison.
float focusWeight(const std::array<float, 4>& focus, const std::array<float, 4>& intr, float boost, float u, float v) {
  const double d[3] = {(u - intr[2]) / intr[0], (v - intr[3]) / intr[1], 1.0};
  const double t = (focus[0] * d[0] + focus[1] * d[1] + focus[2] * d[2]) / (d[0] * d[0] + d[1] * d[1] + 1.0);
  // The nearest point is not in front of the camera, so there is no boost.
  if (t <= 0.0) return 1.0f;
  const double e = std::hypot(focus[0] - t * d[0], focus[1] - t * d[1], focus[2] - t * d[2]);
  const double s0 = std::clamp((e / focus[3] - 1.0) * 2.0, 0.0, 1.0);
  const double s = s0 * s0 * (3.0 - 2.0 * s0);
  return static_cast<float>(1.0 + (boost - 1.0) * (1.0 - s));
}

TEST_F(GrowthGpuTest, StatisticsKernelsMatchTheHost) {
  // Splats: a normal one, an invisible one, a visible one with zero gradient, one on the
  // focus ball's edge, one far off it.
  const std::vector<float> dUv{0.3f, -0.4f, 1.0f, 1.0f, 0.0f, 0.0f, -0.02f, 0.05f, 0.1f, 0.2f};
  const std::vector<std::int32_t> valid{1, 0, 1, 1, 1};
  const std::vector<float> uv{32.0f, 24.0f, 0.0f, 0.0f, 10.0f, 10.0f, 38.0f, 24.0f, 63.0f, 2.0f};
  const std::vector<float> absGrad{0.5f, 2.0f, 0.0f, 0.25f, 1.5f};
  // Starting away from zero exposes a kernel that overwrites instead of adding.
  const std::vector<float> sum0{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, hits0{1, 2, 3, 4, 5};
  const std::uint32_t n = 5;
  const float halfW = 32.0f, halfH = 24.0f;
  const std::array<float, 4> focus{0.0f, 0.0f, 4.0f, 0.5f}, intr{40.0f, 40.0f, 32.0f, 24.0f};
  const float boost = 3.0f;

  enum class Kind { Plain, Focus, Abs };
  struct Case {
    const char* what;
    Kind kind;
    bool vanilla, skipZero, focusOn;
  };
  const Case cases[] = {
      {"vanilla", Kind::Plain, true, false, false},
      {"vanilla, occlusion-aware", Kind::Plain, true, true, false},
      {"mcmc visits every splat", Kind::Plain, false, false, false},
      {"focus, vanilla", Kind::Focus, true, false, true},
      {"focus, vanilla, occlusion-aware", Kind::Focus, true, true, true},
      {"focus, mcmc", Kind::Focus, false, true, true},
      {"absolute", Kind::Abs, true, false, false},
      {"absolute with focus, occlusion-aware", Kind::Abs, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GpuBuffer dUvBuffer = buffer(c.kind == Kind::Abs ? absGrad : dUv, "d_uv");
    GpuBuffer validBuffer = buffer(valid, "valid");
    GpuBuffer sum = buffer(sum0, "grad_sum"), hits = buffer(hits0, "grad_hits");
    GpuBuffer uvBuffer = buffer(uv, "uv");
    std::vector<float> expectSum = sum0, expectHits = hits0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const float w = c.focusOn ? focusWeight(focus, intr, boost, uv[2 * i], uv[2 * i + 1]) : 1.0f;
      float g;
      if (c.kind == Kind::Abs) g = absGrad[i] * std::sqrt(64.0f * 48.0f) / 2.0f;
      else if (c.vanilla) g = std::hypot(dUv[2 * i] * halfW, dUv[2 * i + 1] * halfH);
      else g = std::hypot(dUv[2 * i], dUv[2 * i + 1]);
      // Plain MCMC adds the gradient of invisible splats too but counts hits for visible ones:
      // splat 1 gains 1.414 in its sum and keeps 2 hits.
      if (c.kind == Kind::Plain && !c.vanilla) {
        expectSum[i] += g;
        expectHits[i] += valid[i] != 0 ? 1.0f : 0.0f;
        continue;
      }
      if (valid[i] == 0) continue;
      // skipZero has no effect on the focus kernel in MCMC mode. The row "focus, mcmc" sets it to
      // show this: splat 2 still gets its hit.
      if (c.skipZero && g == 0.0f && (c.vanilla || c.kind == Kind::Abs)) continue;
      // Dividing by the weight takes the focus boost back out: splat 0 has weight 3, so its 13.58
      // adds about 4.53 in the vanilla focus rows.
      expectSum[i] += g / w;
      expectHits[i] += 1.0f;
    }

    if (c.kind == Kind::Plain) {
      const GradStatsPush push{n, c.vanilla ? 1u : 0u, halfW, halfH, c.skipZero ? 1u : 0u};
      recorder->dispatch("grad_stats", {dUvBuffer, validBuffer, sum, hits}, &push, sizeof push, n);
    } else if (c.kind == Kind::Focus) {
      const GradStatsFocusPush push{focus, intr, halfW, halfH, boost, n, c.vanilla ? 1u : 0u, c.skipZero ? 1u : 0u};
      recorder->dispatch("grad_stats_focus", {dUvBuffer, validBuffer, sum, hits, uvBuffer}, &push, sizeof push, n);
    } else {
      const GradStatsAbsPush push{focus, intr, boost, std::sqrt(64.0f * 48.0f) / 2.0f, n, c.focusOn ? 1u : 0u,
                                  c.skipZero ? 1u : 0u};
      recorder->dispatch("grad_stats_abs", {dUvBuffer, validBuffer, sum, hits, uvBuffer}, &push, sizeof push, n);
    }
    // The dispatch has to finish before the downloads, or they could read sums the kernel has not
    // written yet.
    recorder->submitAndWait();
    const std::vector<float> gotSum = transfer->downloadFloats(sum, n), gotHits = transfer->downloadFloats(hits, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // The tolerance is relative above 1 and absolute below. Hits are small whole numbers, which
      // floats hold exactly, so they are compared for equality.
      EXPECT_NEAR(gotSum[i], expectSum[i], 1e-5f * std::max(1.0f, expectSum[i])) << i;
      EXPECT_EQ(gotHits[i], expectHits[i]) << i;
    }
  }
}

// One Vanilla growth call at a step on a model holding exactly the given splats.
struct GrowthRun {
  StepStats stats;
  std::uint64_t reserved = 0;  // 0: the model was not grown
  std::vector<std::string> lines;
};

GrowthRun growOnGpu(VulkanContext& context, Transfer& transfer, ModelBuffers& model,
                    const std::vector<HandSplat>& splatList,
                    const TrainerOptions& options, std::int32_t step) {
  model.reserve(context, splatList.size(), true);
  model.upload(transfer, makeSplats(splatList), nullptr);
  const std::vector<float> hitsOne(splatList.size(), 1.0f);
  // The temporary vector dies at the end of this statement, so its pointer is good for the upload
  // call and no longer.
  transfer.upload(model.gradSum, gradientsOf(splatList).data(), splatList.size() * 4);
  transfer.upload(model.gradHits, hitsOne.data(), splatList.size() * 4);

  GrowthRun run;
  std::uint64_t rng = 3;
  // The reserve callback notes the requested capacity and also carries it out, because the grown
  // splats need the room. reserved therefore stays 0 when the old capacity suffices.
  GrowthHost host{.transfer = transfer,
                  .model = model,
                  .options = options,
                  .splatCap = 1000,
                  .mcmcStart = 0,
                  .refineInterval = 100,
                  .opacityResetInterval = 3000,
                  .sceneScale = 100.0f,
                  .rng = rng,
                  .reserve = [&](std::uint64_t n) { run.reserved = n; model.reserve(context, n, true); },
                  .foldExposure = {},
                  .updateFilter3D = {},
                  .log = [&](const std::string& line) { run.lines.push_back(line); }};
  densifySplats(step, run.stats, host);
  return run;
}

TrainerOptions vanillaOptions() {
  TrainerOptions options;
  options.technique = Technique::Vanilla;
  options.refineStop = 15000;
  return options;
}

TEST_F(GrowthGpuTest, VanillaScheduleNotesAndModelAfterGrowth) {
  const std::vector<HandSplat> splatList{
      {{0, 0, 0}, -3.0f, 0.0f, 0.001f},           // cloned
      {{1, 0, 0}, std::log(5.0f), 0.0f, 0.001f},  // split
      {{2, 0, 0}, -3.0f, kFaint, 0.0f},           // pruned
      {{3, 0, 0}, std::log(20.0f), 2.0f, 0.0f},   // oversized: pruned after the first reset
      {{4, 0, 0}, -3.0f, 3.0f, 0.0f},
  };
  struct Case {
    std::int32_t step;
    std::string note;
    std::uint64_t count;
    std::uint64_t reserved;
  };
  // Step 500 is too early and 15000 equals refineStop, so neither changes the model. At 600 and
  // 3000 five splats become six and room for nine is reserved, half as much again. The oversized
  // splat survives step 3000 and goes at 3100, where 5 + 1 + 1 - 2 = 5 splats still fit.
  const Case cases[] = {
      {500, "", 5, 0},
      {600, "1 cloned, 1 split, 1 pruned -> 6 splats", 6, 9},
      {3000, "1 cloned, 1 split, 1 pruned -> 6 splats; opacity reset", 6, 9},
      {3100, "1 cloned, 1 split, 2 pruned -> 5 splats", 5, 0},
      {15000, "", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ModelBuffers model;
    const GrowthRun run = growOnGpu(context, *transfer, model, splatList, vanillaOptions(), c.step);
    EXPECT_EQ(run.stats.note, c.note);
    EXPECT_EQ(model.count, c.count);
    EXPECT_EQ(run.reserved, c.reserved);
    EXPECT_TRUE(run.lines.empty());
    if (c.note.empty()) continue;
    // The statistics start over after growth, for the new splats as well as the kept ones.
    const std::vector<float> sums = transfer->downloadFloats(model.gradSum, model.count);
    for (float s : sums) EXPECT_EQ(s, 0.0f);
    if (c.step == 3000) {
      SplatParams after;
      model.download(*transfer, after, nullptr, model.count);
      for (float logit : after.opacity()) EXPECT_LE(1.0f / (1.0f + std::exp(-logit)), 0.0100001f);
    }
  }
}

TEST_F(GrowthGpuTest, GrowthSwitchesSetTheThreshold) {
  const std::vector<HandSplat> splatList{
      {{}, -3.0f, 0.0f, 0.00015f}, {{}, -3.0f, 0.0f, 0.0003f}, {{}, -3.0f, 0.0f, 0.0005f}};
  struct Case {
    const char* what;
    bool fine, sharper;
    std::string note;
  };
  // The three gradients lie between the thresholds: 0.0001 lets all three grow, 0.0002 the upper
  // two, 0.0004 the last and 0.0008 none. A growth step that changes nothing still leaves a note,
  // unlike a step outside the schedule.
  const Case cases[] = {
      {"plain: 0.0002", false, false, "2 cloned, 0 split, 0 pruned -> 5 splats"},
      {"finer: 0.0001", true, false, "3 cloned, 0 split, 0 pruned -> 6 splats"},
      {"sharper: 0.0008", false, true, "0 cloned, 0 split, 0 pruned -> 3 splats"},
      {"sharper and finer: 0.0004", true, true, "1 cloned, 0 split, 0 pruned -> 4 splats"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrainerOptions options = vanillaOptions();
    options.fineGrowth = c.fine;
    options.sharperGrowth = c.sharper;
    ModelBuffers model;
    EXPECT_EQ(growOnGpu(context, *transfer, model, splatList, options, 600).stats.note, c.note);
  }
}

TEST_F(GrowthGpuTest, DivergedSplatIsRepairedLoggedAndPruned) {
  std::vector<HandSplat> splatList{{{0, 0, 0}, -3.0f, 1.0f}, {{1, 0, 0}, -3.0f, 1.0f}};
  // One bad coordinate is enough to count as diverged. The splat's logit of 1 is an opacity of
  // 0.73, so it would not be pruned as faint without the repair.
  splatList[1].mean[1] = std::numeric_limits<float>::quiet_NaN();
  ModelBuffers model;
  const GrowthRun run = growOnGpu(context, *transfer, model, splatList, vanillaOptions(), 600);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"step 600: reset 1 diverged splats"}));
  EXPECT_EQ(run.stats.note, "0 cloned, 0 split, 1 pruned -> 1 splats");
}

}  // namespace
}  // namespace vesk::gs
