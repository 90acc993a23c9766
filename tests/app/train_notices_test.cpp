/*
 * Checks the notices the train card gives for a set of facts: when each appears, its exact wording
 * and the order when two apply. The facts are a plain struct, so no project or solve is needed.
 * The last test covers the image count handed to the settings panel.
 */
#include "app/train_notices.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The numbers belong to the 49 of 100 set up in FewCamerasPlaced and must change together with
// them.
const char* const kFewPlaced =
    "Only 49 of 100 frames were placed by COLMAP. The splat will have gaps where cameras are "
    "missing; more overlap between shots, or the exhaustive matcher, usually helps.";
const char* const kFromSpeedmap =
    "Training from a Speedmap check: rough cameras and a share of a video's frames, so the scene "
    "comes out softer than a full solve's. For testing — solve with COLMAP or Depmap for a final "
    "scene.";

TEST(TrainNotices, FewCamerasPlaced) {
  struct Case {
    const char* name;
    void (*change)(TrainNoticeFacts&);
    bool shown;
  };
  // Each case changes one fact of a base that does show the notice, so a silent result comes from
  // that fact alone. None placed stays silent although 0 is below half.
  const Case cases[] = {
      {"under half placed", [](TrainNoticeFacts&) {}, true},
      {"exactly half placed", [](TrainNoticeFacts& f) { f.placed = 50; }, false},
      {"none placed", [](TrainNoticeFacts& f) { f.placed = 0; }, false},
      {"no frames (imported)", [](TrainNoticeFacts& f) { f.frames = 0; }, false},
      {"run active", [](TrainNoticeFacts& f) { f.runActive = true; }, false},
      {"stage active", [](TrainNoticeFacts& f) { f.stageActive = true; }, false},
      {"known intrinsics", [](TrainNoticeFacts& f) { f.knownIntrinsics = true; }, false},
      {"Speedmap solver", [](TrainNoticeFacts& f) { f.speedmapSolver = true; }, false},
  };
  for (const Case& c : cases) {
    TrainNoticeFacts facts;
    facts.frames = 100;
    facts.placed = 49;
    // Runs after the base values are set, so that it can override them.
    c.change(facts);
    const std::vector<std::string> notices = trainNotices(facts);
    if (c.shown) {
      // Stops the test on a wrong size before notices[0] is read.
      ASSERT_EQ(notices.size(), 1u) << c.name;
      EXPECT_EQ(notices[0], kFewPlaced) << c.name;
    } else {
      EXPECT_TRUE(notices.empty()) << c.name;
    }
  }
  // Odd counts: 3 of 7 is not below 7 / 2 = 3.
  TrainNoticeFacts odd;
  odd.frames = 7;
  odd.placed = 3;
  EXPECT_TRUE(trainNotices(odd).empty());
}

// The facts build up from step to step until they are reset, so the order of the steps matters.
TEST(TrainNotices, Speedmap) {
  TrainNoticeFacts facts;
  facts.speedmapCheck = true;
  EXPECT_EQ(trainNotices(facts),
            std::vector<std::string>{"Speedmap left nothing to train from. Solve with COLMAP or "
                                     "Depmap to train."});
  facts.solvedModel = true;
  EXPECT_EQ(trainNotices(facts),
            std::vector<std::string>{"The cameras shown are a Speedmap check. Training uses the "
                                     "project's last COLMAP or Depmap solve."});
  // A Speedmap dataset speaks for itself, even beside a check result, and also during a run.
  facts.speedmapDataset = true;
  // An active run silences the few-cameras notice but not this one.
  facts.runActive = true;
  EXPECT_EQ(trainNotices(facts), std::vector<std::string>{kFromSpeedmap});
  // Neither while a stage runs; the few-cameras line follows the Speedmap one.
  facts.stageActive = true;
  EXPECT_TRUE(trainNotices(facts).empty());
  // Clears stageActive too, which would otherwise silence both notices expected below.
  facts = {};
  facts.speedmapCheck = true;
  facts.solvedModel = true;
  facts.frames = 10;
  // 2 is below half of 10, so the few-cameras notice joins the one about the check.
  facts.placed = 2;
  const std::vector<std::string> both = trainNotices(facts);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].rfind("Only 2 of 10 frames", 0), 0u);
}

// The settings panel's MCMC advice needs the image count; the card hands it on once a solve
// placed images, and nothing before.
TEST(TrainNotices, TheSettingsPanelGetsThePlacedImages) {
  struct Case {
    int placed;
    std::optional<int> count;
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{1, 1}, Case{1200, 1200}}) {
    TrainNoticeFacts facts;
    // Differs from every placed count: with 1200 of 1500 placed, the result must be 1200, not the
    // number of frames.
    facts.frames = 1500;
    facts.placed = c.placed;
    EXPECT_EQ(settingsImageCount(facts), c.count) << c.placed;
  }
}

}  // namespace
}  // namespace vesk
