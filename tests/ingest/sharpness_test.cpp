#include "ingest/sharpness.h"

#include "files/image_io.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

namespace vesk {
namespace {

// A grey picture with a checker pattern of the given amplitude (0 gives a flat picture).
gs::RGB8Image checker(int width, int height, int amplitude) {
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t v = static_cast<std::uint8_t>(100 + ((x + y) % 2 ? amplitude : 0));
      std::fill_n(image.pixels.begin() + (static_cast<std::size_t>(y) * width + x) * 3, 3, v);
    }
  return image;
}

std::string writeChecker(const std::filesystem::path& folder, const std::string& name,
                         int amplitude, int size = 16) {
  const std::string path = (folder / name).string();
  EXPECT_TRUE(gs::writePng(path, checker(size, size, amplitude)));
  return path;
}

TEST(SharpnessScore, KnownPictures) {
  const auto folder = testing::freshFolder("score");
  const std::string broken = (folder / "broken.png").string();
  std::ofstream(broken) << "not a picture";
  struct Case { std::string path; std::optional<double> score; };
  const Case cases[] = {
      {writeChecker(folder, "flat.png", 0), 0.0},
      {writeChecker(folder, "tiny.png", 50, 2), 0.0},  // too small for a Laplacian: readable, 0
      // Every interior Laplacian is ±4 × 100, so the variance is 400².
      {writeChecker(folder, "checker.png", 100), 160000.0},
      {broken, std::nullopt},
      {(folder / "missing.png").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<double> score = sharpnessScore(c.path);
    ASSERT_EQ(score.has_value(), c.score.has_value());
    if (score) {
      EXPECT_NEAR(*score, *c.score, 1.0);
    }
  }
}

TEST(LumaAtWidth, ShrinksOnlyWiderPictures) {
  int w = 0, h = 0;
  EXPECT_EQ(gs::lumaAtWidth(checker(1000, 333, 0), 512, w, h).size(), 512u * 170u);
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 170);  // 512 × 333 / 1000 = 170.496
}

TEST(ScoreGroup, RejectsTheBlurriestUpToTheShare) {
  const auto folder = testing::freshFolder("group");
  // Ten sharp frames and ten nearly flat ones whose scores rise with their amplitude.
  std::vector<std::string> frames;
  for (int i = 0; i < 20; ++i)
    frames.push_back(writeChecker(folder, "f" + std::to_string(100 + i) + ".png",
                                  i % 2 ? 120 : 1 + i / 2));
  std::set<int> seen;
  int calls = 0;
  const BlurVerdict verdict = scoreGroup(frames, 0.55, 0.4, [&](int done, int total) {
    EXPECT_EQ(total, 20);
    seen.insert(done);
    ++calls;
  }, nullptr);
  EXPECT_EQ(calls, 20);
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 20);
  // floor(20 × 0.4) = 8 of the ten flat ones go: the lowest amplitudes, in list order.
  std::vector<std::string> expected;
  for (int i = 0; i < 16; i += 2) expected.push_back(frames[static_cast<std::size_t>(i)]);
  EXPECT_EQ(verdict.rejected, expected);
  EXPECT_EQ(verdict.kept.size(), 12u);
  EXPECT_TRUE(std::is_sorted(verdict.kept.begin(), verdict.kept.end()));
  EXPECT_NEAR(verdict.median, *sharpnessScore(frames[1]), 1e-6);
}

TEST(ScoreGroup, MedianUnreadableAndCancelled) {
  const auto folder = testing::freshFolder("median");
  std::vector<std::string> frames;
  for (int a : {10, 20, 30, 40}) frames.push_back(writeChecker(folder, "a" + std::to_string(a) + ".png", a));
  frames.push_back((folder / "gone.png").string());
  // Four readable scores: the median is the upper middle one; the unreadable frame is kept and
  // does not count.
  BlurVerdict verdict = scoreGroup(frames, 0.3, 0.4, {}, nullptr);
  EXPECT_NEAR(verdict.median, *sharpnessScore(frames[2]), 1e-6);
  EXPECT_EQ(verdict.rejected, std::vector<std::string>{frames[0]});
  EXPECT_EQ(verdict.kept.back(), frames.back());

  std::atomic<bool> cancel{true};
  verdict = scoreGroup(frames, 0.3, 0.4, {}, &cancel);
  EXPECT_EQ(verdict.kept, frames);
  EXPECT_TRUE(verdict.rejected.empty());
  EXPECT_EQ(verdict.median, 0.0);
}

}  // namespace
}  // namespace vesk
