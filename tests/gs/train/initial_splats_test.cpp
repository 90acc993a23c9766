/*
 * Checks how a point cloud becomes the first set of splats, and the two helpers this rests on: the
 * SplitMix random generator and the k-d tree for neighbour distances. The tree is compared with a
 * brute search on clustered clouds that contain duplicates. The initialSplats tests then cover
 * sizes, colours and opacity on tiny inputs, and padding, subsampling and jittered copies on
 * larger ones. Clouds and options are built from fixed seeds, so a run repeats exactly.
 */
#include "gs/train/initial_splats.h"

#include "gs/train/split_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

namespace vesk::gs {
namespace {

// Three floats and three colour bytes a point, in the same point order.
struct Cloud {
  std::vector<float> positions;
  std::vector<std::uint8_t> colours;
};

// Points in a few tight clusters with some exact duplicates: the shapes that trip a k-d search.
Cloud clusteredCloud(std::size_t count, std::uint64_t seed) {
  Cloud cloud;
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    // Cluster centres lie on the diagonal, 3 apart on each axis. The x spread of ±5 makes
    // neighbouring clusters overlap along x, while ±0.15 keeps them apart in y and z.
    const double cluster = static_cast<double>(i % 5);
    for (int a = 0; a < 3; ++a) {
      const double spread = a == 0 ? 10.0 : 0.3;  // long thin clusters
      cloud.positions.push_back(
          static_cast<float>(cluster * 3.0 + (uniformRandom(state) - 0.5) * spread));
    }
    // Overwrites the point just added with the one before it, so point 0 has to be left out. The
    // random draws were already made, so later points do not shift.
    if (i % 17 == 0 && i > 0)
      std::copy_n(cloud.positions.end() - 6, 3, cloud.positions.end() - 3);  // a duplicate
    cloud.colours.insert(cloud.colours.end(), {static_cast<std::uint8_t>(i), 40, 200});
  }
  return cloud;
}

// The point itself is among the candidates, so the first result is 0. Distances stay squared, and
// slots without a point stay infinite: a cloud of two gives two finite values.
std::array<float, 4> bruteNearest4(const std::vector<float>& p, std::size_t i) {
  std::vector<float> d;
  for (std::size_t j = 0; j < p.size() / 3; ++j) {
    const float dx = p[3 * j] - p[3 * i], dy = p[3 * j + 1] - p[3 * i + 1],
                dz = p[3 * j + 2] - p[3 * i + 2];
    d.push_back(dx * dx + dy * dy + dz * dz);
  }
  std::sort(d.begin(), d.end());
  std::array<float, 4> best;
  best.fill(std::numeric_limits<float>::infinity());
  std::copy_n(d.begin(), std::min<std::size_t>(4, d.size()), best.begin());
  return best;
}

InitialSplatOptions noFill(std::uint64_t count) {
  InitialSplatOptions options;
  options.count = count;
  options.fillSparse = false;
  return options;
}

std::tuple<float, float, float> meanOf(const SplatParams& s, std::size_t j) {
  return {s.means()[3 * j], s.means()[3 * j + 1], s.means()[3 * j + 2]};
}

TEST(SplitMix, MatchesTheReferenceSequenceAndSamples) {
  std::uint64_t state = 0;
  EXPECT_EQ(nextRandom(state), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(nextRandom(state), 0x6E789E6AA1B965F4ull);

  // The samples are thrown away; what matters is how far the state moves.
  std::uint64_t a = 99, b = 99;
  normalSample(a);
  nextRandom(b);
  nextRandom(b);
  EXPECT_EQ(a, b);  // two steps a sample

  double sum = 0, squares = 0;
  std::uint64_t s = 5;
  constexpr int kSamples = 20000;
  for (int i = 0; i < kSamples; ++i) {
    const double u = uniformRandom(s);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const double x = normalSample(s);
    sum += x;
    squares += x * x;
  }
  // With 20000 samples the standard error is about 0.007 for the mean and 0.01 for the mean
  // square, so 0.05 leaves ample room.
  EXPECT_NEAR(sum / kSamples, 0.0, 0.05);
  EXPECT_NEAR(squares / kSamples, 1.0, 0.05);
}

TEST(PointKdTree, FindsTheSameFourNearestAsABruteSearch) {
  for (std::size_t count : {1u, 2u, 3u, 7u, 600u}) {
    SCOPED_TRACE(count);
    const Cloud cloud = clusteredCloud(count, 3 + count);
    const PointKdTree tree(cloud.positions);
    for (std::size_t i = 0; i < count; ++i) {
      std::array<float, 4> best;
      best.fill(std::numeric_limits<float>::infinity());
      // best goes in filled with infinity and comes out with the four smallest squared distances.
      // The query is itself a point of the tree, as in the brute search.
      tree.nearest4(0, tree.size(), 0, cloud.positions.data() + 3 * i, best);
      ASSERT_EQ(best, bruteNearest4(cloud.positions, i)) << "point " << i;
    }
  }
}

TEST(InitialSplats, SizesFromNeighboursWithThePercentileCap) {
  // Distances (1 + 2) / 3, (1 + sqrt 5) / 3 and (2 + sqrt 5) / 3; the last is capped at the
  // 90th percentile, 0.8 of the way from the second to the third.
  const std::vector<float> positions{0, 0, 0, 1, 0, 0, 0, 2, 0};
  const std::vector<std::uint8_t> colours{255, 0, 128, 0, 0, 0, 10, 20, 30};
  // Ten splats are asked for, but without filling or random sampling the three points are not
  // multiplied.
  const SplatParams s = initialSplats(positions, colours, noFill(10));
  ASSERT_EQ(s.count, 3);
  ASSERT_TRUE(s.consistent());
  EXPECT_EQ(s.shDegree, 3);
  // Each point has just two neighbours, yet the sum is divided by three.
  const float d1 = 1.0f, d2 = (1.0f + std::sqrt(5.0f)) / 3.0f, d3 = (2.0f + std::sqrt(5.0f)) / 3.0f;
  // The 90th percentile of three sorted values sits at 0.9 * 2 = 1.8, between the second and the
  // third: 1.079 + 0.333 * 0.8 is about 1.345.
  const float cap = d2 + (d3 - d2) * 0.8f;
  const float expected[3] = {d1, d2, cap};
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(s.means()[3 * j + a], positions[3 * j + a]);
      EXPECT_NEAR(s.scales()[3 * j + a], std::log(expected[j]), 1e-5);
      // The colour is centred on grey and divided by the constant spherical harmonic, so a byte of
      // 255 becomes about 1.77.
      EXPECT_NEAR(s.shDc()[3 * j + a], (colours[3 * j + a] / 255.0f - 0.5f) / 0.2820948f, 1e-6);
    }
    EXPECT_EQ(s.quats()[4 * j], 1.0f);
    EXPECT_EQ(s.quats()[4 * j + 1], 0.0f);
    EXPECT_NEAR(s.opacity()[j], std::log(0.1 / 0.9), 1e-6);
  }
  for (float v : s.shRest()) EXPECT_EQ(v, 0.0f);
}

TEST(InitialSplats, EdgeCasesOfCountsAndOpacity) {
  const std::vector<float> one{1, 2, 3};
  const std::vector<std::uint8_t> oneColour{9, 9, 9};

  const SplatParams empty = initialSplats({}, {}, noFill(5));
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.shDegree, 3);
  for (const auto& group : empty.groups) EXPECT_TRUE(group.empty());

  // With no neighbour the distance is zero; the floor of 0.0001 keeps its logarithm finite.
  const SplatParams single = initialSplats(one, oneColour, noFill(0));  // count treated as 1
  ASSERT_EQ(single.count, 1);
  EXPECT_FLOAT_EQ(single.scales()[0], std::log(0.0001f));

  struct Case {
    float opacity;
    double logit;
  };
  // Opacities are clamped to 0.000001 from either end, as the logit of 0 or 1 is infinite. The
  // results are about 13.8 and -13.8.
  for (const Case c : {Case{1.0f, std::log(0.999999 / 0.000001)}, Case{0.0f, std::log(0.000001 / 0.999999)},
                       Case{0.5f, 0.0}}) {
    SCOPED_TRACE(c.opacity);
    InitialSplatOptions options = noFill(1);
    options.initialOpacity = c.opacity;
    EXPECT_NEAR(initialSplats(one, oneColour, options).opacity()[0], c.logit, 1e-4);
  }
}

TEST(InitialSplats, PadsSparseCloudsWithGreyPointsInTheBox) {
  const Cloud cloud = clusteredCloud(50, 1);
  InitialSplatOptions options;
  options.count = 200000;
  options.sceneRadius = 2.0f;
  options.sceneCentre = {10.0f, -5.0f, 0.0f};
  const SplatParams s = initialSplats(cloud.positions, cloud.colours, options);
  // Filling adds 10000 points to the cloud's 50 and stops far short of count.
  ASSERT_EQ(s.count, 10050);
  const float grey = (128 / 255.0f - 0.5f) / 0.2820948f;
  for (std::size_t j = 50; j < 10050; ++j) {
    for (int a = 0; a < 3; ++a) {
      ASSERT_LE(std::abs(s.means()[3 * j + a] - options.sceneCentre[a]), 2.0f);
      ASSERT_EQ(s.shDc()[3 * j + a], grey);
    }
  }
  // The cloud's own points come first, unmoved.
  for (std::size_t k = 0; k < 150; ++k) EXPECT_EQ(s.means()[k], cloud.positions[k]);
}

TEST(InitialSplats, SubsamplesForVanillaAndFillsUpForMcmc) {
  const Cloud cloud = clusteredCloud(400, 2);
  std::set<std::tuple<float, float, float>> points;
  for (std::size_t i = 0; i < 400; ++i)
    points.insert({cloud.positions[3 * i], cloud.positions[3 * i + 1], cloud.positions[3 * i + 2]});

  // Vanilla, fewer wanted than points: a seeded subset of distinct points.
  const SplatParams subset = initialSplats(cloud.positions, cloud.colours, noFill(150));
  ASSERT_EQ(subset.count, 150);
  std::set<std::tuple<float, float, float>> picked;
  for (std::size_t j = 0; j < 150; ++j) {
    ASSERT_TRUE(points.count(meanOf(subset, j)));
    picked.insert(meanOf(subset, j));
  }
  EXPECT_GT(picked.size(), 140u);  // only the fixture's duplicates may repeat

  // MCMC, more wanted than points: all points first (shuffled), then jittered copies.
  InitialSplatOptions mcmc = noFill(1000);
  mcmc.randomSample = true;
  const SplatParams full = initialSplats(cloud.positions, cloud.colours, mcmc);
  ASSERT_EQ(full.count, 1000);
  // Multisets, because the fixture's duplicates must turn up as often as in the cloud; a plain set
  // would hide a lost one.
  std::multiset<std::tuple<float, float, float>> first, all;
  for (std::size_t i = 0; i < 400; ++i)
    all.insert({cloud.positions[3 * i], cloud.positions[3 * i + 1], cloud.positions[3 * i + 2]});
  bool shuffled = false;
  for (std::size_t j = 0; j < 400; ++j) {
    first.insert(meanOf(full, j));
    shuffled = shuffled || full.means()[3 * j] != cloud.positions[3 * j];
  }
  EXPECT_EQ(first, all);
  EXPECT_TRUE(shuffled);
  int jittered = 0;
  for (std::size_t j = 400; j < 1000; ++j) {
    // A copy that matches no cloud point exactly has been moved. A few of the 600 may coincide by
    // rounding, hence the bound of 590.
    jittered += points.count(meanOf(full, j)) == 0;
    // A copy stays within a few of its source's (capped) neighbour distances.
    const float spread = std::exp(full.scales()[3 * j]);
    bool nearSource = false;
    // The source of a copy is not recorded, so any cloud point within six spreads will do.
    for (std::size_t i = 0; i < 400 && !nearSource; ++i) {
      const float dx = full.means()[3 * j] - cloud.positions[3 * i];
      const float dy = full.means()[3 * j + 1] - cloud.positions[3 * i + 1];
      const float dz = full.means()[3 * j + 2] - cloud.positions[3 * i + 2];
      nearSource = std::sqrt(dx * dx + dy * dy + dz * dz) < 6.0f * spread;
    }
    EXPECT_TRUE(nearSource) << j;
  }
  EXPECT_GT(jittered, 590);

  // The seed alone decides.
  EXPECT_EQ(initialSplats(cloud.positions, cloud.colours, mcmc), full);
  mcmc.seed = 1;
  // The default seed differs from 1, so a seed that was ignored would show here.
  EXPECT_NE(initialSplats(cloud.positions, cloud.colours, mcmc), full);
}

}  // namespace
}  // namespace vesk::gs
