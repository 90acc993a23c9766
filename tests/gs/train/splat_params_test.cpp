/*
 * Checks the group lengths that resize gives splat parameters and moments, and that growing keeps
 * old values and zeroes new ones.
 */
#include "files/splat_params.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

TEST(SplatParams, ResizeSizesEveryGroupAndKeepsValues) {
  SplatParams params;
  params.resize(2);
  ASSERT_TRUE(params.consistent());
  // Per splat the groups hold 3, 3, 4, 1, 3 and 45 floats; these are the totals for two.
  const std::size_t floats[] = {6, 6, 8, 2, 6, 90};
  for (int g = 0; g < kSplatGroupCount; ++g) EXPECT_EQ(params.groups[g].size(), floats[g]) << g;
  params.shRest()[89] = 5.0f;
  params.resize(3);
  EXPECT_EQ(params.shRest()[89], 5.0f);
  EXPECT_EQ(params.shRest()[134], 0.0f);
  params.opacity().pop_back();
  EXPECT_FALSE(params.consistent());

  SplatMoments moments;
  moments.resize(3);
  EXPECT_EQ(moments.m[5].size(), 135u);
  EXPECT_EQ(moments.v[2].size(), 12u);
}

}  // namespace
}  // namespace vesk::gs
