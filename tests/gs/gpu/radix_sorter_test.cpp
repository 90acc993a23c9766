#include "gs/gpu/radix_sorter.h"

#include "gpu_test_fixture.h"
#include "gs/gpu/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace vesk::gs {
namespace {

using RadixSorterTest = GpuTest;

struct Pairs {
  std::vector<std::uint32_t> keys, values;
};

// Keys of `bits` bits with many repeats (so stability shows), values the input positions.
Pairs randomPairs(std::uint32_t n, std::uint32_t seed, std::uint32_t distinct, std::uint32_t bits) {
  const std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  std::mt19937 random(seed);
  Pairs p;
  p.keys.resize(n);
  p.values.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t r = random();
    p.keys[i] = (distinct == 0 ? r : (r % distinct) * 2654435761u) & mask;
    p.values[i] = i;
  }
  return p;
}

Pairs cpuSorted(const Pairs& in) {
  std::vector<std::uint32_t> order(in.keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return in.keys[a] < in.keys[b]; });
  Pairs out;
  for (std::uint32_t i : order) {
    out.keys.push_back(in.keys[i]);
    out.values.push_back(in.values[i]);
  }
  return out;
}

class GpuSort : public RadixSorterTest {
 protected:
  // Sorts on the GPU; returns the pairs and whether they ended in the B buffers.
  std::pair<Pairs, bool> sort(const Pairs& in, std::uint32_t bits) {
    const auto n = static_cast<std::uint32_t>(in.keys.size());
    GpuBuffer keysA = deviceBuffer(in.keys, "keys_a");
    GpuBuffer valuesA = deviceBuffer(in.values, "values_a");
    GpuBuffer keysB(context, std::max(n, 1u) * 4, BufferKind::Device, "keys_b");
    GpuBuffer valuesB(context, std::max(n, 1u) * 4, BufferKind::Device, "values_b");
    RadixSorter sorter(context);
    sorter.reserve(n);
    const bool inB = sorter.sort(*recorder, keysA, valuesA, keysB, valuesB, n, bits);
    recorder->submitAndWait();
    return {{read(inB ? keysB : keysA, n), read(inB ? valuesB : valuesA, n)}, inB};
  }
};

TEST_F(GpuSort, MatchesStableSortOnEverySize) {
  for (std::uint32_t n : {1u, 2u, 1024u, 1025u, 1000003u}) {
    for (std::uint32_t bits : {17u, 32u}) {
      SCOPED_TRACE(testing::Message() << n << " pairs, " << bits << " bits");
      const Pairs in = randomPairs(n, n + bits, n > 1000 ? n / 8 : 0, bits);
      const auto [out, inB] = sort(in, bits);
      const Pairs expected = cpuSorted(in);
      EXPECT_TRUE(out.keys == expected.keys);
      EXPECT_TRUE(out.values == expected.values);
      // 17 bits: five passes end in B; 32 bits: eight end in A; one pair: no pass.
      EXPECT_EQ(inB, n >= 2 && bits == 17);
    }
  }
}

// From 65536 pairs on, pairs of digits are sorted in one pass where that keeps the parity of
// the pass count, with the histogram summed by the scatter while it is small, and single digits
// over blocks of up to 16384 keys that keep it small; the result and the buffers it ends in are
// those of 4-bit passes.
TEST_F(GpuSort, LargeSortsMatchStableSortWhateverTheirPasses) {
  struct Case { std::uint32_t n, bits; bool inB; };
  // Short last blocks in every block size; 100003 pairs keep the histogram small, 1500007 take
  // blocks of 8192 keys in three 4-bit passes (a tile sort's).
  const std::uint32_t large = (1u << 21) + 16389;
  for (const Case& c : {Case{100003, 32, false}, Case{100003, 17, true}, Case{1500007, 12, true},
                        Case{large, 8, false}, Case{large, 17, true}, Case{large, 24, false},
                        Case{large, 32, false}}) {
    SCOPED_TRACE(testing::Message() << c.n << " pairs, " << c.bits << " bits");
    const std::uint32_t n = c.n;
    const Pairs in = randomPairs(n, c.bits, c.bits == 17 ? 5000 : 0, c.bits);
    const auto [out, inB] = sort(in, c.bits);
    const Pairs expected = cpuSorted(in);
    EXPECT_TRUE(out.keys == expected.keys);
    EXPECT_TRUE(out.values == expected.values);
    EXPECT_EQ(inB, c.inB);
  }
}

TEST_F(GpuSort, KeepsTheOrderOfEqualKeysAndWritesAllKeysOfAllOnes) {
  // Real keys 0xFFFFFFFF must stay ahead of the block's filler keys and all be written.
  Pairs in;
  for (std::uint32_t i = 0; i < 1500; ++i) {
    in.keys.push_back(i % 3 == 0 ? 0xFFFFFFFFu : i % 5);
    in.values.push_back(i);
  }
  const auto [out, inB] = sort(in, 32);
  const Pairs expected = cpuSorted(in);
  EXPECT_TRUE(out.keys == expected.keys);
  EXPECT_TRUE(out.values == expected.values);
}

TEST_F(GpuSort, PassesFollowTheKeyWidth) {
  const Pairs in = {{9, 3, 0x35, 0x13}, {0, 1, 2, 3}};
  struct Case { std::uint32_t bits; bool inB; std::vector<std::uint32_t> values; };
  for (const Case& c : {Case{0, false, {0, 1, 2, 3}}, Case{4, true, {1, 3, 2, 0}},
                        Case{8, false, {1, 0, 3, 2}}}) {
    SCOPED_TRACE(c.bits);
    const auto [out, inB] = sort(in, c.bits);
    EXPECT_EQ(inB, c.inB);
    EXPECT_EQ(out.values, c.values);
  }
}

// Reserving for few keys leaves headroom (24576 histogram entries, 1536 blocks): sorts up to
// it work, one block more is refused before anything is recorded.
TEST_F(GpuSort, SortsWithinItsReservationAndRefusesPastIt) {
  const std::uint32_t n = 1536 * 1024;
  const Pairs in = randomPairs(n, 3, 0, 32);
  GpuBuffer keysA = deviceBuffer(in.keys, "keys_a");
  GpuBuffer valuesA = deviceBuffer(in.values, "values_a");
  GpuBuffer keysB(context, (n + 1024) * 4, BufferKind::Device, "keys_b");
  GpuBuffer valuesB(context, (n + 1024) * 4, BufferKind::Device, "values_b");
  RadixSorter sorter(context);
  EXPECT_EQ(thrownText([&] { sorter.sort(*recorder, keysA, valuesA, keysB, valuesB, 2, 32); }),
            "RadixSorter used beyond its reserved size");
  sorter.reserve(1024);
  EXPECT_EQ(thrownText([&] { sorter.sort(*recorder, keysB, valuesB, keysA, valuesA, n + 1, 32); }),
            "RadixSorter used beyond its reserved size");
  // Buffers too small for the count would be written past their end.
  GpuBuffer tiny(context, 16, BufferKind::Device, "tiny");
  EXPECT_EQ(thrownText([&] { sorter.sort(*recorder, keysB, valuesB, tiny, valuesA, 1024, 32); }),
            "RadixSorter given 'tiny', smaller than the keys it sorts");
  EXPECT_FALSE(recorder->recording());
  EXPECT_FALSE(sorter.sort(*recorder, keysA, valuesA, keysB, valuesB, n, 32));
  recorder->submitAndWait();
  EXPECT_TRUE(read(keysA, n) == cpuSorted(in).keys);
}

TEST(RadixSorter, CountsKeyBits) {
  struct Case { std::uint32_t value, bits; };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{255, 8}, Case{256, 9},
                        Case{0x7FFFFFFF, 31}, Case{0xFFFFFFFF, 32}}) {
    EXPECT_EQ(RadixSorter::keyBits(c.value), c.bits) << c.value;
  }
}

using ScannerTest = GpuTest;

std::vector<std::uint32_t> cpuExclusiveScan(const std::vector<std::uint32_t>& in) {
  std::vector<std::uint32_t> out(in.size());
  std::exclusive_scan(in.begin(), in.end(), out.begin(), 0u);
  return out;
}

// Up to 2^17 counts one workgroup scans them all; past that the hierarchy does.
TEST_F(ScannerTest, MatchesAPrefixSumOnEverySize) {
  std::mt19937 random(7);
  for (std::uint32_t n : {1u, 1024u, 1025u, 131071u, 131072u, 131073u, 1000003u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint32_t> counts(n);
    for (auto& c : counts) c = random() % 64;
    counts[n - 1] = 0xFFFFFFF0u;  // the last one's size never shows in an exclusive scan
    if (n > 2) counts[1] = 0x80000000u;  // sums wrap modulo 2^32
    GpuBuffer data = deviceBuffer(counts, "counts");
    Scanner scanner(context);
    scanner.reserve(n);
    scanner.scan(*recorder, data, n);
    recorder->submitAndWait();
    EXPECT_TRUE(read(data, n) == cpuExclusiveScan(counts));
  }
}

// Past 65535 groups of 256 the dispatch folds into two dimensions; the hierarchy has 3 levels.
TEST_F(ScannerTest, ScansAcrossAFoldedDispatch) {
  const std::uint32_t n = 17000000;
  std::vector<std::uint32_t> ones(n, 1);
  GpuBuffer data = deviceBuffer(ones, "counts");
  Scanner scanner(context);
  scanner.reserve(n);
  scanner.scan(*recorder, data, n);
  recorder->submitAndWait();
  EXPECT_EQ(scanner.levelCount(), 3u);
  const std::vector<std::uint32_t> out = read(data, n);
  std::vector<std::uint32_t> expected(n);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_TRUE(out == expected);
}

TEST_F(ScannerTest, RefusesToScanPastItsReservation) {
  GpuBuffer data(context, 4096 * 4, BufferKind::Device, "counts");
  Scanner scanner(context);
  EXPECT_EQ(thrownText([&] { scanner.scan(*recorder, data, 1); }),
            "Scanner used beyond its reserved size; call reserve() before recording");
  scanner.reserve(1025);  // level 0 holds 1536 block sums
  EXPECT_NO_THROW(scanner.scan(*recorder, data, 4096));
  EXPECT_EQ(thrownText([&] { scanner.scan(*recorder, data, 1024u * 1537u); }),
            "Scanner used beyond its reserved size; call reserve() before recording");
  EXPECT_EQ(thrownText([&] { scanner.scan(*recorder, data, 4097); }),
            "Scanner given 'counts', smaller than the counts it scans");
  recorder->submitAndWait();
}

}  // namespace
}  // namespace vesk::gs
