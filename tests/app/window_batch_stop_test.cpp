// Stopping a batch from the window ends the capture being built, and the editor can be left.
#include "tests/app/window_program.h"

#include "core/preferences.h"
#include "pipeline/batch_queue.h"
#include "selfcheck/synthetic_dataset.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

TEST_F(WindowProgram, StopEndsTheItemBeingBuiltAndTheEditorCanBeLeft) {
  writeBench();
  const fs::path builds = dir_ / "builds";
  {
    BatchQueue saved;  // one reconstruction, trained far longer than the test waits
    saved.folder = builds.string();
    saved.add({(dir_ / "bench").string()}, Preferences{});
    ASSERT_EQ(saved.items.size(), 1u);
    saved.items[0].training.iterations = 30000;
    saved.write();
  }
  answerZenity(0, builds.string(), 1);  // Load Saved Batch...
  startAndSettle();
  const Geometry g = geometry();
  click(g.x + 250 + 3 * 238 + 113, g.y + 46 + 415 + 65);  // Batch
  settle();
  click(g.x + 702, g.y + 488);  // Load Saved Batch...
  settle();
  const int left = g.x + 270, top = g.y + 130;  // the editor
  click(left + 831, top + 626);                 // Start
  ASSERT_TRUE(waitForLog("starting with", 120s)) << logText();
  settle();
  {
    // While it runs, Done is drawn as the disabled Add Captures... is: their face, and dim text
    // (a live plain button's text is brighter than 150).
    Shot shot(dir_ / "running.png");
    const Rgb disabledFace = shot.at(left + 24, top + 608);
    EXPECT_GT(shot.count(left + 806, top + 22, left + 868, top + 40, near(disabledFace, 2)), 62 * 18 * 3 / 4);
    const auto bright = [](Rgb p) { return p.r > 150 || p.g > 150 || p.b > 150; };
    EXPECT_EQ(shot.count(left + 806, top + 22, left + 868, top + 40, bright), 0);
    EXPECT_EQ(shot.count(left + 10, top + 596, left + 140, top + 622, bright), 0);  // Add Captures...
  }
  click(left + 831, top + 626);  // Stop, where Start was
  settle();
  click(left + 836, top + 40);  // Done: the editor can be left while the item stops
  ASSERT_TRUE(waitForLog("Batch finished: ", 60s)) << logText();
  settle();
  {
    Shot shot(dir_ / "left.png");  // the editor is gone: its Start button is nowhere
    EXPECT_EQ(shot.count(left + 800, top + 615, left + 870, top + 640, near(kBlue, 20)), 0);
  }
  const nlohmann::json stored = nlohmann::json::parse(readFile(builds / "batch.json"));
  ASSERT_EQ(stored["items"].size(), 1u);
  EXPECT_EQ(stored["items"][0]["state"], "failed");
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
