/*
 * Checks which image pairs the exhaustive and the sequential matching lists contain, and in what
 * order. The tests build images with predictable ids, ask for the pairs, and compare either the
 * whole list or the partners of one image. Pairs hold database ids, while the sequential
 * expectations are written as positions.
 */
#include "solve/image_pairs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk {
namespace {

// Images whose database ids are 100 + their position, so pairs show positions plainly.
std::vector<ColmapDatabase::Image> imagesOf(int count) {
  std::vector<ColmapDatabase::Image> images;
  for (int i = 0; i < count; ++i) {
    images.push_back({static_cast<std::uint32_t>(100 + i), "f" + std::to_string(1000 + i), 0});
  }
  return images;
}

// Looks only at pairs that have id first, so the result holds partners later in the sequence, as
// positions: the pair {100, 104} gives 4.
std::vector<std::uint32_t> partnersOf(const std::vector<ImagePair>& pairs, std::uint32_t id) {
  std::vector<std::uint32_t> partners;
  for (const auto& [a, b] : pairs) {
    if (a == id) partners.push_back(b - 100);
  }
  return partners;
}

TEST(AllPairs, ListsEachPairOnceInPositionOrder) {
  EXPECT_EQ(allPairs(imagesOf(3)), (std::vector<ImagePair>{{100, 101}, {100, 102}, {101, 102}}));
  EXPECT_TRUE(allPairs(imagesOf(1)).empty());
  EXPECT_EQ(allPairs(imagesOf(10)).size(), 45u);
}

TEST(SequentialPairs, AddsPowerOfTwoOffsetsOnce) {
  // An overlap of 3 gives the neighbours 1, 2, 3 and the first three powers 1, 2, 4. Offset 4 is
  // the only addition, and 8 and 16 stay out although 20 images would have room.
  const std::vector<ImagePair> pairs = sequentialPairs(imagesOf(20), 3, true);
  EXPECT_EQ(partnersOf(pairs, 100), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(partnersOf(pairs, 117), (std::vector<std::uint32_t>{18, 19}));
  EXPECT_EQ(partnersOf(sequentialPairs(imagesOf(20), 3, false), 100),
            (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(SequentialPairs, DefaultOverlapReachesFarFrames) {
  const std::vector<ImagePair> pairs = sequentialPairs(imagesOf(100), 15, true);
  const std::vector<std::uint32_t> partners = partnersOf(pairs, 100);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t d = 1; d <= 15; ++d) expected.push_back(d);
  // The powers 1 to 8 already lie within the overlap of 15, and 128 would run past the 100 images.
  expected.insert(expected.end(), {16, 32, 64});
  EXPECT_EQ(partners, expected);
}

TEST(SequentialPairs, NoOverlapNoPairs) {
  EXPECT_TRUE(sequentialPairs(imagesOf(5), 0, true).empty());
  EXPECT_TRUE(sequentialPairs(imagesOf(5), -2, true).empty());
  EXPECT_TRUE(sequentialPairs({}, 15, true).empty());
}

}  // namespace
}  // namespace vesk
