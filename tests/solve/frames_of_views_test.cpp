/*
 * Checks, by tables of names, how a lens view's name is reduced to its frame and how a list of
 * names is counted as frames and views.
 */
#include "solve/frames_of_views.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

TEST(FrameOfView, RecognisesLensViewNames) {
  struct Case {
    const char* name;
    std::optional<std::string> frame;
  };
  // A match needs "f" and digits, an optional "_lens" with digits, and one lowercase view letter.
  // The result keeps the folder and drops the letter and the extension.
  const Case cases[] = {
      {"s02/f00012_lens1_u.jpg", "s02/f00012_lens1"},
      {"f00012_c.jpg", "f00012"},
      {"f00001_lens0_d.png", "f00001_lens0"},
      {"clip.v2/f00003_l", "clip.v2/f00003"},  // the only '.' is in a folder
      {"f00012_lens1.jpg", std::nullopt},
      {"photo_u.jpg", std::nullopt},
      {"f00012_U.jpg", std::nullopt},
      {"f00012_lens_r.jpg", std::nullopt},
      {"f_r.jpg", std::nullopt},
      {"_c.jpg", std::nullopt},
      {"f00012_cc.jpg", std::nullopt},
      {"f00012.jpg", std::nullopt},
      {"dir\\f00012_c.jpg", std::nullopt},  // a backslash is no separator
      {".jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frameOfView(c.name), c.frame);
  }
}

TEST(CountFramesAndViews, CountsViewsOfOneFrameAsOne) {
  struct Case {
    std::vector<std::string> names;
    std::pair<std::int32_t, std::int32_t> counts;
  };
  // The first case has five views of one frame plus a plain image: 2 frames, 6 views. Repeated
  // names still count as views, and names that differ only in extension share a frame.
  const Case cases[] = {
      {{"f00001_lens0_c.jpg", "f00001_lens0_l.jpg", "f00001_lens0_r.jpg", "f00001_lens0_u.jpg",
        "f00001_lens0_d.jpg", "f00002.jpg"},
       {2, 6}},
      {{"f00001_lens0_c.jpg", "f00001_lens1_c.jpg"}, {2, 2}},
      {{}, {0, 0}},
      {{"a.jpg", "a.jpg"}, {1, 2}},
      {{"a.jpg", "a.png"}, {1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(countFramesAndViews(c.names), c.counts);
  }
}

}  // namespace
}  // namespace vesk
