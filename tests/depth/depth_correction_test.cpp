/*
 * Checks the factor field that pulls a map's fitted inverse depth towards reference values. The
 * tests hand build synthetic samples whose ratio of reference to model is known, then read factors
 * back through factorAt or apply the correction to float and 16-bit maps. Since build gives an
 * empty optional when it makes no correction, the result is asserted before it is used.
 */
#include "depth/depth_correction.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::depth {
namespace {

struct Samples {
  std::vector<D2> pixels;
  std::vector<double> model;
  std::vector<double> reference;
};

// Every 10 pixels over the left half of a 960 × 960 image, model value 0.5.
Samples leftHalf(double ratio) {
  // x runs from 5 to 475 and y from 5 to 955, so there are 48 × 96 = 4608 samples, 16 in each
  // 40-pixel cell of the left half.
  Samples s;
  for (int y = 5; y < 960; y += 10) {
    for (int x = 5; x < 480; x += 10) {
      s.pixels.push_back({static_cast<double>(x), static_cast<double>(y)});
      s.model.push_back(0.5);
      s.reference.push_back(0.5 * ratio);
    }
  }
  return s;
}

TEST(DepthCorrection, HoldsWherePointsAreAndCarriesOnWhereThereAreNone) {
  const Samples s = leftHalf(1 / 1.2);
  const auto correction = DepthCorrection::build(s.pixels, s.model, s.reference, {1, 0}, 960, 960);
  ASSERT_TRUE(correction.has_value());
  // The samples end at x = 475, so 500 lies just past them and 940 far into the empty half.
  for (const auto& [x, y] : {std::pair{240.0, 480.0}, {500.0, 480.0}, {940.0, 480.0}})
    EXPECT_NEAR(correction->factorAt(x, y), 1 / 1.2, 0.005) << x;
  // Left of the first cell centre column 0 holds, blended only along y.
  EXPECT_DOUBLE_EQ(correction->factorAt(-50.0, 480.0), correction->factorAt(10.0, 480.0));

  // With a ratio of 1 the fit already agrees with the reference, and build gives nothing rather
  // than a field of ones.
  const Samples right = leftHalf(1.0);
  EXPECT_FALSE(DepthCorrection::build(right.pixels, right.model, right.reference, {1, 0}, 960, 960));
  // Two samples in every cell are not enough, however many there are in all.
  Samples sparse;
  // Cell 25 is column 1, row 1 and gets pixels (50, 50) and (51, 50). The ratio of 0.5 would call
  // for a correction, so the refusal comes from the count.
  for (int cell = 0; cell < 24 * 24; ++cell) {
    for (int k = 0; k < 2; ++k) {
      sparse.pixels.push_back({(cell % 24) * 40.0 + 10 + k, (cell / 24) * 40.0 + 10});
      sparse.model.push_back(0.5);
      sparse.reference.push_back(0.25);
    }
  }
  EXPECT_FALSE(DepthCorrection::build(sparse.pixels, sparse.model, sparse.reference, {1, 0}, 960, 960));
}

TEST(DepthCorrection, FactorsStayWithinOneAndAHalf) {
  const Samples s = leftHalf(3.0);
  const auto correction = DepthCorrection::build(s.pixels, s.model, s.reference, {1, 0}, 960, 960);
  ASSERT_TRUE(correction.has_value());
  EXPECT_NEAR(correction->factorAt(240, 480), 1.5, 1e-9);
  // The grid holds logarithms of factors, so one bound of log 1.5 ≈ 0.405 limits them to between
  // 1/1.5 and 1.5.
  for (double g : correction->grid()) EXPECT_LE(std::abs(g), std::log(1.5) + 1e-12);
}

TEST(DepthCorrection, AppliedMapsKeepTheirNearestAtOne) {
  const Samples s = leftHalf(1 / 1.2);
  const auto correction = DepthCorrection::build(s.pixels, s.model, s.reference, {2, 0.1}, 960, 960);
  ASSERT_TRUE(correction.has_value());

  DepthMap zeros;
  zeros.width = 4;
  zeros.height = 4;
  zeros.depth.assign(16, 0.0f);
  // A map without a single valid value has no largest value to rescale by, so the fit comes back
  // as it was.
  const FitPair unchanged = correction->applyFloat(zeros, 960, 960, {2, 0.1});
  EXPECT_EQ(unchanged.scale, 2);
  EXPECT_EQ(unchanged.offset, 0.1);
  EXPECT_EQ(zeros.depth, std::vector<float>(16, 0.0f));

  DepthMap map;
  map.width = 2;
  map.height = 2;
  map.depth = {0.5f, 1.0f, 0.0f, 0.25f};
  // The old offset is folded into the values, leaving a pure scale. Pixel 1 has its centre at
  // (720, 240) in the image and was worth 2 · 1.0 + 0.1 = 2.1 before the factor. Pixel 2 stays 0,
  // because 0 means no depth and must not pick up the offset.
  const FitPair fitted = correction->applyFloat(map, 960, 960, {2, 0.1});
  EXPECT_EQ(fitted.offset, 0.0);
  EXPECT_FLOAT_EQ(*std::max_element(map.depth.begin(), map.depth.end()), 1.0f);
  EXPECT_EQ(map.depth[2], 0.0f);
  // Corrected value = new scale · new value.
  EXPECT_NEAR(fitted.scale * map.depth[1], correction->factorAt(720, 240) * 2.1, 1e-6);

  std::vector<std::uint16_t> values(960 * 960, 30000);
  values[0] = 0;
  const FitPair stored = correction->apply16(values, 960, 960, {2, 0.1});
  EXPECT_EQ(*std::max_element(values.begin(), values.end()), 65535);
  EXPECT_EQ(values[0], 0);
  const std::size_t largest = std::max_element(values.begin(), values.end()) - values.begin();
  // 16-bit values count in 65536ths, so 30000 stands for 0.4578 and the fit makes it 1.0155. The
  // largest stored value is 65535, not 65536, hence the 65536/65535 in the expected scale.
  const double before = 30000 / 65536.0 * 2 + 0.1;
  const double corrected = correction->factorAt(largest % 960 + 0.5, largest / 960 + 0.5) * before;
  EXPECT_NEAR(stored.scale, corrected * 65536.0 / 65535.0, 1e-9);
}

}  // namespace
}  // namespace vesk::depth
