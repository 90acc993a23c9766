/*
 * Checks three small calculations that set a training run's size and report it: the splat budget,
 * the estimated GPU bytes and the text for a byte count.
 */
#include "gs/train/trainer_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vesk::gs {
namespace {

TEST(TrainerOptions, DefaultSplatBudgetFollowsTheIterations) {
  struct Case { std::int32_t iterations; std::uint64_t budget; };
  // From 15000 to 25000 iterations the budget climbs by 40 splats per iteration: 20000 gives
  // 100000 + 5000 * 40 = 300000.
  for (const Case& c : {Case{999, 30000}, Case{1000, 100000}, Case{15000, 100000}, Case{15001, 100040},
                        Case{20000, 300000}, Case{24999, 499960}, Case{25000, 500000}, Case{90000, 500000}}) {
    SCOPED_TRACE(c.iterations);
    EXPECT_EQ(defaultSplatBudget(c.iterations), c.budget);
  }
}

TEST(TrainerOptions, GpuEstimateCountsSplatsPixelsAndTheFixedPart) {
  // With no splats or pixels only the fixed 384 MiB (402653184 bytes) remain.
  EXPECT_EQ(estimateGpuBytes(0, 0), 402653184u);
  EXPECT_EQ(estimateGpuBytes(1000, 0), 1000u * 1265u + 402653184u);
  EXPECT_EQ(estimateGpuBytes(0, 160 * 120), 160u * 120u * 276u + 402653184u);
}

TEST(TrainerOptions, GigabytesHaveOneDecimal) {
  struct Case { std::uint64_t bytes; const char* text; };
  // A gigabyte here is 2^30 bytes, so 3758096384 reads as 3.5.
  for (const Case& c : {Case{0, "0.0 GB"}, Case{3758096384ull, "3.5 GB"}, Case{2147483648ull, "2.0 GB"},
                        Case{1073741824ull / 10, "0.1 GB"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatGigabytes(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace vesk::gs
