// The chip of frames the camera solve could not place, over the sparse cloud, under Xvfb.
#include "tests/app/window_program.h"

#include "core/project.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

TEST_F(WindowProgram, TheUnplacedChipListsWhatTheSolveMissedAndOpensIt) {
  Project project = makeProject("yard");
  writeFrames(project, 12);  // f1 red, f12 blue, grey between
  // The solve saw all twelve frames and kept a model that placed the first ten.
  writePartialSolve(project, 12, 10);
  // What training reads, and the viewer shows.
  writeCircleModel(fs::path(project.datasetReady()) / "sparse" / "0");
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project yard")) << logText();
  const Geometry g = geometry();
  fs::create_directories(buildDir() + "/screenshots");
  const std::string file = buildDir() + "/screenshots/unplaced_chip.png";
  // The chip sits at the viewport's bottom right, above the hints; its row holds f11 and f12.
  const int x0 = g.x + 850, x1 = g.x + 1430, y0 = g.y + 525, y1 = g.y + 635;
  auto chipShows = [&](const std::function<bool(Rgb)>& test) {
    Shot shot(file);
    return shot.count(x0, y0, x1, y1, test);
  };
  bool shown = false;
  for (int tries = 0; tries < 40 && !shown; ++tries) {
    shown = chipShows(blueish) > 3000 && chipShows(greyish) > 3000;
    if (!shown) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(shown) << "the two unplaced frames in the chip";
  EXPECT_LT(chipShows(reddish), 50) << "placed frames stay out";
  {
    Shot shot(file);
    // Its title in white and bold, the warning icon and the cells' badges in orange.
    EXPECT_GT(shot.count(g.x + 880, g.y + 535, g.x + 1160, g.y + 551, whiteish), 150);
    EXPECT_GT(shot.count(x0, y0, x1, y1, near({255, 158, 10}, 12)), 600);
  }

  // A cell opens the preview over the unplaced frames: Right from the last wraps to f11.
  const int cx = g.x + g.width / 2, cy = g.y + g.height / 2;
  auto centre = [&](const std::function<bool(Rgb)>& test) {
    std::this_thread::sleep_for(1200ms);
    Shot shot(file);
    return shot.count(cx - 200, cy - 150, cx + 200, cy + 150, test);
  };
  click(g.x + 1018, g.y + 590);
  EXPECT_GT(centre(blueish), 400 * 300 * 9 / 10);
  keys({"Right"});
  EXPECT_GT(centre(greyish), 400 * 300 * 9 / 10);
  keys({"e"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(nlohmann::json::parse(readFile(fs::path(project.folder) / "project.json"))
                .value("excludedFrames", nlohmann::json::array()),
            (nlohmann::json{"f11.jpg"}));
  keys({"Escape"});
  EXPECT_LT(centre(greyish), 400 * 300 / 4);

  // Hidden, the chip is a pill of the count in orange; the pill opens it again.
  click(g.x + 1408, g.y + 543);
  std::this_thread::sleep_for(1200ms);
  EXPECT_LT(chipShows(blueish), 100);
  EXPECT_GT(chipShows(near({255, 158, 10}, 20)), 20);
  EXPECT_LT(chipShows(near({255, 158, 10}, 20)), 400);
  click(g.x + 1410, g.y + 620);
  std::this_thread::sleep_for(1200ms);
  EXPECT_GT(chipShows(blueish), 3000);
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
