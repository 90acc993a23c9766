/*
 * Checks the MCMC way of managing splats: dead ones are relocated onto live ones, new ones are
 * added and, with a focus region, faint ones outside are moved in. Copies share the opacity of
 * their source so that the group covers what the source covered alone, and expectCompensated
 * states that rule for the relocation and adding tests. The host functions are tested first on
 * hand-made splats whose colour names their origin. The GPU tests then compare the noise kernel
 * with a host version and run densifySplats through its schedule.
 */
#include "gs/train/mcmc.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/train/split_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

// Stands for a dead splat. The limit lies between 0.004 and 0.006, as the relocation rows below
// show.
constexpr float kDead = -8.0f;  // sigmoid(-8) = 0.00034

// Needs a sigma strictly between 0 and 1, since either end gives an infinity; makeSplats therefore
// maps 0 to kDead.
float logitOf(double sigma) { return static_cast<float>(std::log(sigma / (1.0 - sigma))); }
double sigmoid(float logit) { return 1.0 / (1.0 + std::exp(-static_cast<double>(logit))); }

struct HandSplat {
  std::array<float, 3> mean{0.0f, 0.0f, 0.0f};
  double sigma = 0.5;  // opacity; 0 for a dead splat
  float logScale = -2.0f;
};

// Splat i has colour i (every SH value), quaternion (1, i, 0, 0) and Adam moments i + 1.
void makeSplats(const std::vector<HandSplat>& splatList, SplatParams& p, SplatMoments& m) {
  const std::size_t n = splatList.size();
  // p and m are reused from block to block, so both start from fresh objects and nothing of an
  // earlier block remains.
  p = SplatParams{};
  p.resize(static_cast<std::int64_t>(n));
  m = SplatMoments{};
  m.resize(static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      p.means()[3 * i + k] = splatList[i].mean[k];
      // The axes differ by 0.1, so a copy that mixes them up fails the scale checks.
      p.scales()[3 * i + k] = splatList[i].logScale + 0.1f * static_cast<float>(k);
      p.shDc()[3 * i + k] = static_cast<float>(i);
    }
    p.quats()[4 * i] = 1.0f;
    // Tells the source of a copied rotation; the quaternion is not normalised.
    p.quats()[4 * i + 1] = static_cast<float>(i);
    p.opacity()[i] = splatList[i].sigma == 0.0 ? kDead : logitOf(splatList[i].sigma);
    for (int k = 0; k < 45; ++k) p.shRest()[45 * i + k] = static_cast<float>(i);
    for (int g = 0; g < kSplatGroupCount; ++g)
      for (std::size_t k = 0; k < kSplatGroupFloats[g]; ++k) {
        // At least 1 even for splat 0, so cleared moments stand out.
        m.m[g][kSplatGroupFloats[g] * i + k] = static_cast<float>(i + 1);
        m.v[g][kSplatGroupFloats[g] * i + k] = static_cast<float>(i + 1);
      }
  }
}

int colourOf(const SplatParams& p, std::size_t i) { return static_cast<int>(p.shDc()[3 * i]); }

// Looks at both moments in every group, so a single group left behind is enough to fail.
bool momentsCleared(const SplatMoments& m, std::size_t i) {
  for (int g = 0; g < kSplatGroupCount; ++g)
    for (std::size_t k = 0; k < kSplatGroupFloats[g]; ++k)
      if (m.m[g][kSplatGroupFloats[g] * i + k] != 0.0f || m.v[g][kSplatGroupFloats[g] * i + k] != 0.0f) return false;
  return true;
}

// Copies of source share 1 - (1 - sigma)^(1/N) and shrink by sqrt(ratio).
void expectCompensated(const SplatParams& p, std::size_t i, const SplatParams& before, std::size_t source,
                       double copies) {
  // copies counts the source too. For an opacity of 0.5 and three copies the share is 1 -
  // 0.5^(1/3), about 0.206, and three such layers together cover 0.5 again.
  const double shared = 1.0 - std::pow(1.0 - sigmoid(before.opacity()[source]), 1.0 / copies);
  // Three copies give 1/3, which shifts the log scale by about -0.549. From twenty copies on the
  // ratio rests at 0.05, so splats do not shrink below about 0.224 of their size.
  const double ratio = std::clamp(1.0 / copies, 0.05, 1.0);
  EXPECT_NEAR(sigmoid(p.opacity()[i]), shared, 1e-6) << i;
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(p.scales()[3 * i + k], before.scales()[3 * source + k] + std::log(std::sqrt(ratio)), 1e-5) << i;
}

TEST(SampleMultinomial, DrawsByCumulativeWeight) {
  struct Case {
    const char* what;
    std::vector<float> weights;
    std::uint64_t k;
    std::vector<std::uint64_t> draws;  // ignored when byHand
    bool byHand;
  };
  const Case cases[] = {
      {"one weight carries everything", {0.0f, 2.0f, 0.0f}, 4, {1, 1, 1, 1}, false},
      {"negative weights count as zero", {-5.0f, 0.0f, 1.0f}, 2, {2, 2}, false},
      {"no weights", {}, 3, {}, false},
      {"weights summing to zero", {0.0f, -1.0f}, 3, {}, false},
      {"proportional draws", {1.0f, 3.0f}, 16, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // mirror starts from the same seed and replays the draws of the proportional row.
    std::uint64_t rng = 99, mirror = 99;
    const std::vector<std::uint64_t> got = sampleMultinomial(c.weights, c.k, rng);
    if (!c.byHand) {
      EXPECT_EQ(got, c.draws);
      continue;
    }
    ASSERT_EQ(got.size(), c.k);
    // One uniform number a draw, scaled by the total weight 4: below 1 it falls to the first
    // index, otherwise to the second.
    for (std::uint64_t d = 0; d < c.k; ++d) EXPECT_EQ(got[d], uniformRandom(mirror) * 4.0 < 1.0 ? 0u : 1u) << d;
  }
}

TEST(McmcSampleWeights, OpacityTimesRelativeGradient) {
  SplatParams p;
  SplatMoments m;
  makeSplats({{{}, 0.5}, {{}, 0.8}, {{}, 0.9}}, p, m);
  // The mean gradients are 4 / 2 = 2, 1 / 1 = 1 and 0 / 5 = 0. Divided by the largest they become
  // 1, 0.5 and 0, and each is multiplied by the opacity.
  const std::vector<float> w = mcmcSampleWeights(p, {4.0f, 1.0f, 0.0f}, {2.0f, 0.0f, 5.0f});
  ASSERT_EQ(w.size(), 3u);
  EXPECT_NEAR(w[0], 0.5, 1e-6);        // gradient 2 of the largest 2
  EXPECT_NEAR(w[1], 0.8 * 0.5, 1e-6);  // no hits: sum over one
  EXPECT_EQ(w[2], 0.0f);
}

TEST(McmcRelocate, DeadSplatsTakeTheLookOfDrawnSources) {
  SplatParams p, before;
  SplatMoments m;
  // The whole weight lies on splat 0, so it is drawn whatever the random numbers are.
  const std::vector<float> onlyFirst{1.0f, 0.0f, 0.0f, 0.0f};

  {
    SCOPED_TRACE("a source drawn twice: three share it");
    makeSplats({{{0, 0, 0}, 0.5}, {{1, 1, 1}, 0.0}, {{2, 2, 2}, 0.0}, {{3, 3, 3}, 0.8}}, p, m);
    before = p;
    std::uint64_t rng = 5;
    EXPECT_EQ(mcmcRelocate(p, m, &onlyFirst, rng), 2u);
    // The source changes along with its two copies: it takes the shared opacity and size, and its
    // moments are cleared because they belong to the old values.
    for (std::size_t i : {0u, 1u, 2u}) {
      expectCompensated(p, i, before, 0, 3);
      EXPECT_TRUE(momentsCleared(m, i)) << i;
    }
    for (std::size_t i : {1u, 2u}) {
      EXPECT_EQ(colourOf(p, i), 0);
      EXPECT_EQ(p.means()[3 * i], 0.0f);
      EXPECT_EQ(p.quats()[4 * i + 1], 0.0f);
      EXPECT_EQ(p.shRest()[45 * i + 44], 0.0f);
    }
    // Splat 3 is alive but has no weight, so it is not drawn and has to stay as it was.
    EXPECT_EQ(p.opacity()[3], before.opacity()[3]);
    EXPECT_EQ(p.scales()[9], before.scales()[9]);
    EXPECT_FALSE(momentsCleared(m, 3));
  }
  {
    // Not its opacity twice over: the pair covers what the source covered alone.
    SCOPED_TRACE("a source drawn once shares itself with its copy");
    makeSplats({{{0, 0, 0}, 0.5}, {{1, 1, 1}, 0.0}}, p, m);
    before = p;
    std::uint64_t rng = 5;
    // Without weights the opacities decide; there is one live splat, so it is the source.
    EXPECT_EQ(mcmcRelocate(p, m, nullptr, rng), 1u);
    for (std::size_t i : {0u, 1u}) expectCompensated(p, i, before, 0, 2);
    const double each = 1.0 - std::sqrt(0.5);
    EXPECT_NEAR(1.0 - (1.0 - sigmoid(p.opacity()[0])) * (1.0 - sigmoid(p.opacity()[1])), 0.5, 1e-6);
    EXPECT_NEAR(sigmoid(p.opacity()[1]), each, 1e-6);
    EXPECT_EQ(colourOf(p, 1), 0);
  }
  {
    SCOPED_TRACE("copies above 51 count as 51, and the source with them");
    std::vector<HandSplat> splatList(61, HandSplat{{0, 0, 0}, 0.0});
    splatList[0].sigma = 0.5;
    makeSplats(splatList, p, m);
    before = p;
    std::uint64_t rng = 5;
    EXPECT_EQ(mcmcRelocate(p, m, nullptr, rng), 60u);
    // Opacity tells whether the limit holds: 52 copies give about 0.0132 each, the full 61 about
    // 0.0113. The scale cannot tell, as 1/52 and 1/61 are both raised to 0.05.
    expectCompensated(p, 0, before, 0, 52);
    expectCompensated(p, 60, before, 0, 52);
  }
  struct Nothing {
    const char* what;
    std::vector<HandSplat> splatList;
    std::vector<float> weights;
    std::uint64_t relocated;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The opacities 0.006 and 0.004 bracket the limit for dead splats. Relocation needs a dead splat
  // and a live one; without either nothing may change. Weights that are useless, by a zero sum or
  // a NaN, must not stop it.
  const Nothing others[] = {
      {"no dead splat", {{{}, 0.5}, {{}, 0.006}}, {1.0f, 1.0f}, 0},
      {"no live splat", {{{}, 0.0}, {{}, 0.004}}, {1.0f, 1.0f}, 0},
      {"zero weights fall back to opacity", {{{}, 0.5}, {{}, 0.0}}, {0.0f, 0.0f}, 1},
      {"NaN weights fall back to opacity", {{{}, 0.5}, {{}, 0.0}}, {nan, 0.0f}, 1},
  };
  for (const Nothing& c : others) {
    SCOPED_TRACE(c.what);
    makeSplats(c.splatList, p, m);
    before = p;
    std::uint64_t rng = 5;
    EXPECT_EQ(mcmcRelocate(p, m, &c.weights, rng), c.relocated);
    if (c.relocated == 0) {
      EXPECT_EQ(p, before);
    }
  }
}

TEST(McmcAdd, CopiesShareTheirSourceWithTheSourceCounted) {
  SplatParams p, before;
  SplatMoments m;
  {
    SCOPED_TRACE("a source drawn twice: three share it");
    makeSplats({{{0, 0, 0}, 0.5}, {{1, 1, 1}, 0.5}}, p, m);
    before = p;
    const std::vector<float> weights{1.0f, 0.0f};
    std::uint64_t rng = 11;
    // Returns the new count, where mcmcRelocate returns how many splats it moved. The two
    // additions go behind the existing splats, at indices 2 and 3.
    EXPECT_EQ(mcmcAdd(p, m, 4, &weights, rng), 4u);
    ASSERT_EQ(p.count, 4);
    EXPECT_TRUE(p.consistent());
    for (std::size_t i : {0u, 2u, 3u}) {
      expectCompensated(p, i, before, 0, 3);
      EXPECT_TRUE(momentsCleared(m, i)) << i;
    }
    EXPECT_EQ(colourOf(p, 2), 0);
    EXPECT_EQ(colourOf(p, 3), 0);
    EXPECT_EQ(p.opacity()[1], before.opacity()[1]);
    // Splat 1 was not drawn, so it keeps its moments.
    EXPECT_FALSE(momentsCleared(m, 1));
  }
  {
    SCOPED_TRACE("copies above 51 count as 52 with the source");
    makeSplats({{{0, 0, 0}, 0.5}}, p, m);
    before = p;
    std::uint64_t rng = 11;
    EXPECT_EQ(mcmcAdd(p, m, 61, nullptr, rng), 61u);
    expectCompensated(p, 0, before, 0, 52);
    expectCompensated(p, 60, before, 0, 52);
  }
  // A target of 0 shows that adding does not shrink the set: both splats stay and the count comes
  // back unchanged.
  for (std::uint64_t target : {0u, 2u}) {
    SCOPED_TRACE("target not above the count");
    makeSplats({{{0, 0, 0}, 0.5}, {{1, 1, 1}, 0.5}}, p, m);
    before = p;
    std::uint64_t rng = 11;
    EXPECT_EQ(mcmcAdd(p, m, target, nullptr, rng), 2u);
    EXPECT_EQ(p, before);
  }
  {
    SCOPED_TRACE("no splats to copy");
    makeSplats({}, p, m);
    std::uint64_t rng = 11;
    EXPECT_EQ(mcmcAdd(p, m, 5, nullptr, rng), 0u);
  }
}

TEST(MoveIntoFocus, FaintestOutsideSplatsMoveOntoLiveOnesInside) {
  FocusRegion region;
  region.radius = 1.0f;
  // Two live splats inside, four outside with opacities 0.3, 0.02, 0.1, 0.5.
  const std::vector<HandSplat> splatList{{{0, 0, 0}, 0.6},    {{0.1f, 0, 0}, 0.9}, {{10, 0, 0}, 0.3},
                                {{10, 1, 0}, 0.02},  {{10, 2, 0}, 0.1},   {{10, 3, 0}, 0.5}};
  struct Case {
    const char* what;
    double targetShare;
    double fraction;
    std::vector<std::size_t> moved;
  };
  // Two of six splats are inside. A share of 0.5 needs three, so one moves; 0.3 asks for 1.8 and
  // is met. With 0.7 the two live splats inside limit the move to two, and a fraction of 0.3 of
  // the four outside splats, 1.2, allows one.
  const Case cases[] = {
      {"one more needed inside", 0.5, 1.0, {3}},
      {"two more: the two faintest, bounded by the live ones inside", 0.7, 1.0, {3, 4}},
      {"fraction of the outside splats", 0.7, 0.3, {3}},
      {"region already holds its share", 0.3, 1.0, {}},
      {"nothing to move", 0.7, 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    region.targetShare = c.targetShare;
    SplatParams p, before;
    SplatMoments m;
    makeSplats(splatList, p, m);
    before = p;
    std::uint64_t rng = 21;
    EXPECT_EQ(moveIntoFocus(p, m, region, c.fraction, rng), c.moved.size());
    std::vector<int> sources;
    // Splats 0 and 1 are the ones inside; they serve as sources and are checked together with the
    // splat moved onto them.
    for (std::size_t i = 2; i < splatList.size(); ++i) {
      const bool moved = std::find(c.moved.begin(), c.moved.end(), i) != c.moved.end();
      if (!moved) {
        EXPECT_EQ(colourOf(p, i), static_cast<int>(i));
        EXPECT_EQ(p.means()[3 * i], before.means()[3 * i]);
        continue;
      }
      const int source = colourOf(p, i);
      ASSERT_TRUE(source == 0 || source == 1) << i;
      sources.push_back(source);
      // A source and one moved splat share the opacity: 0.6 becomes 1 - sqrt(0.4), about 0.368,
      // for both.
      const double shared = 1.0 - std::sqrt(1.0 - splatList[source].sigma);
      EXPECT_NEAR(sigmoid(p.opacity()[i]), shared, 1e-6);
      EXPECT_EQ(p.opacity()[source], p.opacity()[i]);
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(p.scales()[3 * source + k], before.scales()[3 * source + k] + std::log(std::sqrt(0.5)), 1e-6);
        EXPECT_EQ(p.scales()[3 * i + k], p.scales()[3 * source + k]);
      }
      // The position is not expected to equal the source's, just to lie close to it.
      EXPECT_LT(std::abs(p.means()[3 * i]), 1.0f);  // near its source, far from x = 10
      EXPECT_TRUE(momentsCleared(m, i));
      EXPECT_TRUE(momentsCleared(m, source));
    }
    // A source may be used once in a call. The square root above assumes a pair, so a second copy
    // on the same source would break the shared opacity.
    std::sort(sources.begin(), sources.end());
    EXPECT_TRUE(std::adjacent_find(sources.begin(), sources.end()) == sources.end()) << "sources repeat";
  }
}

// The noise kernel's hash and Box-Muller, written out on the host.
std::array<double, 3> noiseStep(std::uint32_t i, std::uint32_t step, std::uint64_t seed, const float* logScales,
                                const float* q, float logit, float scale) {
  // Index, step and both halves of the seed make up the state, so a splat's noise can be
  // recomputed without any stored random state.
  std::uint32_t v[4] = {i, step, static_cast<std::uint32_t>(seed),
                        static_cast<std::uint32_t>(seed >> 32) ^ 0x9E3779B9u};
  // Relies on unsigned 32-bit arithmetic wrapping around, as it does in the shader.
  for (std::uint32_t& x : v) x = x * 1664525u + 1013904223u;
  const auto mix = [&] {
    // Each line uses results of the lines before it, so their order is part of the hash.
    v[0] += v[1] * v[3];
    v[1] += v[2] * v[0];
    v[2] += v[0] * v[1];
    v[3] += v[1] * v[2];
  };
  mix();
  // Brings the high bits down into the low ones before the second round, because multiplication
  // and addition carry changes only upwards.
  for (std::uint32_t& x : v) x ^= x >> 16;
  mix();
  // The added 0.5 keeps the argument of the logarithm above zero even when the hash word is 0.
  const double r1 = std::sqrt(-2.0 * std::log((v[0] + 0.5) * 0x1.0p-32));
  const double t1 = (v[1] + 0.5) * 2.0 * std::numbers::pi * 0x1.0p-32;
  const double r2 = std::sqrt(-2.0 * std::log((v[2] + 0.5) * 0x1.0p-32));
  const double t2 = (v[3] + 0.5) * 2.0 * std::numbers::pi * 0x1.0p-32;
  // Four words give two radius and angle pairs; three axes need three normals, so the second sine
  // is left out.
  const double eps[3] = {r1 * std::cos(t1), r1 * std::sin(t1), r2 * std::cos(t2)};
  double e[3];
  for (int k = 0; k < 3; ++k) e[k] = eps[k] * std::exp(double(logScales[k]));
  // The lower bound prevents a division by zero for an all-zero quaternion.
  const double len = std::max(1e-12, std::hypot(double(q[0]), double(q[1]), std::hypot(double(q[2]), double(q[3]))));
  const double w = q[0] / len, u[3] = {q[1] / len, q[2] / len, q[3] / len};
  const auto cross = [](const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
  };
  double t[3], ut[3];
  // Rotates e by the unit quaternion (w, u) without building a matrix: with t = 2 (u × e) the
  // result is e + w t + u × t.
  cross(u, e, t);
  for (double& x : t) x *= 2.0;
  cross(u, t, ut);
  const double sigma = sigmoid(logit);
  // The gate is 0.5 at an opacity of 0.005, about 0.62 at 0.0001 and practically zero at 0.9, so
  // noise moves faint splats and leaves opaque ones in place.
  const double gate = 1.0 / (1.0 + std::exp(100.0 * (sigma - 0.005)));
  std::array<double, 3> delta;
  for (int k = 0; k < 3; ++k) delta[k] = (e[k] + w * t[k] + ut[k]) * gate * scale;
  return delta;
}

class McmcGpuTest : public ::testing::Test {
 protected:
  McmcGpuTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  VulkanContext& context;
  // Declared before recorder, whose constructor takes the registry; the declaration order decides
  // the order of construction.
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
};

// The 64-bit seed travels as two 32-bit halves, so the struct holds nothing but four-byte fields
// and has no padding.
struct NoisePush {
  std::uint32_t n, step, seedLow, seedHigh;
  float scale;
};

TEST_F(McmcGpuTest, NoiseMovesFaintSplatsByTheirShape) {
  // Opacity at the gate's middle, faint, opaque; varied shapes and rotations.
  SplatParams p;
  SplatMoments m;
  makeSplats({{{1, 2, 3}, 0.005, -1.0f}, {{0, 0, 0}, 0.0001, -2.0f}, {{5, 5, 5}, 0.9, 0.5f}}, p, m);
  // The first two quaternions are not of unit length, the second being a 90° turn about z with
  // length 2.83, so the kernel has to normalise them. The third is the identity.
  p.quats() = {0.9f, 0.1f, -0.3f, 0.2f, 2.0f, 0.0f, 0.0f, 2.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  ModelBuffers model;
  model.reserve(context, 3, true);
  model.upload(*transfer, p, nullptr);
  const std::uint64_t seed = 0x123456789ABCDEF0ull;
  const NoisePush push{3, 77, static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32), 0.25f};
  recorder->dispatch("add_noise", {model.params[0], model.params[1], model.params[2], model.params[3]}, &push,
                     sizeof push, 3);
  recorder->submitAndWait();
  // Downloaded into a second object, because p still holds the positions from before the noise.
  SplatParams after;
  model.download(*transfer, after, nullptr, 3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto delta =
        noiseStep(i, 77, seed, p.scales().data() + 3 * i, p.quats().data() + 4 * i, p.opacity()[i], 0.25f);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(after.means()[3 * i + k] - p.means()[3 * i + k], delta[k], 1e-5 + 1e-4 * std::abs(delta[k]))
          << i << " " << k;
  }
  // Exact equality works because the gate is near 1e-39 here, far too small to change a float of
  // 5.
  EXPECT_EQ(after.means()[6], p.means()[6]);  // opaque: the gate shuts
  EXPECT_GT(std::abs(after.means()[0] - p.means()[0]) + std::abs(after.means()[1] - p.means()[1]), 1e-4f);
}

TEST_F(McmcGpuTest, ScheduleRelocatesAddsAndNotes) {
  TrainerOptions options;
  options.technique = Technique::MCMC;
  options.iterations = 1000;  // adds until 700, relocates until 850
  FocusRegion region;
  region.radius = 1.0f;
  region.targetShare = 0.5;
  region.moveShare = 0.95;

  struct Case {
    std::int32_t step;
    bool focus;
    std::string note;
    std::uint64_t count;
  };
  // At 100 relocation alone shows an effect; by 400 the count has grown to 6 and at 700 it reaches
  // the cap of 8. At 800 adding has ended but relocation goes on, and at 900 neither runs. In the
  // focus row one of four splats is inside and half are wanted, so the dead splat is moved in
  // first and none is left to relocate.
  const Case cases[] = {
      {100, false, "relocated 1, 4 splats", 4},
      {400, false, "relocated 1, 6 splats", 6},
      {700, false, "relocated 1, 8 splats", 8},
      {800, false, "relocated 1, 4 splats", 4},
      {900, false, "", 4},
      {100, true, "relocated 0, 1 moved to the focus region, 4 splats", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // options is shared by the rows, so a region set by one must not leak into the next.
    options.focusRegion.reset();
    if (c.focus) options.focusRegion = region;
    SplatParams p;
    SplatMoments m;
    makeSplats({{{0, 0, 0}, 0.5}, {{10, 0, 0}, 0.0}, {{10, 1, 0}, 0.7}, {{10, 2, 0}, 0.6}}, p, m);
    ModelBuffers model;
    // Room for the cap of 8 from the start, which is why the reserve callback below can stay
    // empty.
    model.reserve(context, 8, true);
    model.upload(*transfer, p, &m);
    const std::vector<float> ones(4, 1.0f);
    transfer->upload(model.gradSum, ones.data(), 16);
    transfer->upload(model.gradHits, ones.data(), 16);
    std::uint64_t rng = 8;
    // Counts the exposure folds: one in a step that leaves a note, none in a step that does
    // nothing.
    int folds = 0;
    GrowthHost host{.transfer = *transfer,
                    .model = model,
                    .options = options,
                    .splatCap = 8,
                    .mcmcStart = 4,
                    .refineInterval = 100,
                    .opacityResetInterval = 3000,
                    .sceneScale = 1.0f,
                    .rng = rng,
                    .reserve = {},
                    .foldExposure = [&](SplatParams&) { ++folds; },
                    .updateFilter3D = {},
                    .log = {}};
    StepStats stats;
    densifySplats(c.step, stats, host);
    EXPECT_EQ(stats.note, c.note);
    EXPECT_EQ(model.count, c.count);
    EXPECT_EQ(folds, c.note.empty() ? 0 : 1);
    if (c.note.empty()) continue;
    SplatParams after;
    model.download(*transfer, after, nullptr, model.count);
    // Holds for both ways of reuse, relocation and the move into the focus region.
    EXPECT_GE(sigmoid(after.opacity()[1]), 0.005) << "the dead splat was reused";
    EXPECT_EQ(transfer->downloadFloats(model.gradHits, 4), std::vector<float>(4, 0.0f));
  }
}

}  // namespace
}  // namespace vesk::gs
