/*
 * Compares resizeImage with pixel values worked out by hand, and checks the lists of source index
 * and weight from resampleWeights against rules that must hold for every size pair tried. The
 * value table uses grey images, so one channel tells the whole result; a separate test gives the
 * channels different values.
 */
#include "files/image_resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vesk::gs {
namespace {

// A grey image from per-pixel values, row by row.
RGB8Image grey(int width, int height, const std::vector<int>& values) {
  RGB8Image image{width, height, {}};
  for (int v : values)
    image.pixels.insert(image.pixels.end(), {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)});
  return image;
}

// Reading the first byte of each three is enough for a grey image, whose channels are equal.
std::vector<int> reds(const RGB8Image& image) {
  std::vector<int> out;
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) out.push_back(image.pixels[i]);
  return out;
}

TEST(ResizeImage, AreaAverageWhenShrinkingBilinearWhenEnlarging) {
  struct Case {
    std::string name;
    RGB8Image source;
    int width, height;
    std::vector<int> values;
  };
  // Shrinking by 1.5 makes each output cover one and a half source pixels: (0 + 0.5 * 90) / 1.5 =
  // 30 and (0.5 * 90 + 210) / 1.5 = 170. Doubling puts the output centres at -0.25, 0.25, 0.75 and
  // 1.25, so the ends hold the edge values and the middle gives 63.75 and 191.25.
  const Case cases[] = {
      {"halve", grey(4, 1, {0, 100, 200, 250}), 2, 1, {50, 225}},
      {"double", grey(2, 1, {0, 255}), 4, 1, {0, 64, 191, 255}},
      {"shrink by 1.5", grey(3, 1, {0, 90, 210}), 2, 1, {30, 170}},
      {"one column up", grey(1, 2, {0, 200}), 1, 4, {0, 50, 150, 200}},
      {"shrink across, grow down", grey(2, 1, {40, 80}), 1, 3, {60, 60, 60}},
      {"same size", grey(3, 1, {1, 2, 254}), 3, 1, {1, 2, 254}},
      {"to one pixel", grey(2, 2, {0, 10, 20, 31}), 1, 1, {15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RGB8Image out = resizeImage(c.source, c.width, c.height);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(c.width * c.height * 3));
    EXPECT_EQ(reds(out), c.values);
  }
}

TEST(ResizeImage, ChannelsStaySeparateAndEmptySourcesAreSafe) {
  const RGB8Image colour{2, 1, {255, 0, 10, 0, 255, 30}};
  // Red and green both average to 127.5, which must round up.
  EXPECT_EQ(resizeImage(colour, 1, 1).pixels, (std::vector<std::uint8_t>{128, 128, 20}));
  const RGB8Image black = resizeImage(RGB8Image{}, 3, 2);
  EXPECT_EQ(black.width, 3);
  EXPECT_EQ(black.pixels, std::vector<std::uint8_t>(18, 0));
  EXPECT_TRUE(resizeImage(colour, 0, 5).pixels.empty());
}

TEST(ResampleWeights, EveryOutputSumsToOneInsideTheSource) {
  for (const auto& [source, output] : {std::pair{7, 3}, std::pair{3, 7}, std::pair{1, 5},
                                       std::pair{5, 1}, std::pair{1000, 999}, std::pair{4, 4}}) {
    SCOPED_TRACE(std::to_string(source) + " -> " + std::to_string(output));
    const ResampleWeights weights = resampleWeights(source, output);
    ASSERT_EQ(weights.size(), static_cast<std::size_t>(output));
    for (const auto& list : weights) {
      ASSERT_FALSE(list.empty());
      double sum = 0.0;
      for (const auto& [index, weight] : list) {
        EXPECT_GE(index, 0);
        EXPECT_LT(index, source);
        // The bound sits just under zero, so a weight of exactly zero passes.
        EXPECT_GT(weight, 0.0f - 1e-7f);
        sum += weight;
      }
      EXPECT_NEAR(sum, 1.0, 1e-6);
    }
  }
  EXPECT_TRUE(resampleWeights(4, 0).empty());
  EXPECT_TRUE(resampleWeights(4, -2).empty());
}

}  // namespace
}  // namespace vesk::gs
