// What a new user sees first: the home screen's cards and notices.
#include "tests/app/window_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

bool lightText(Rgb p) { return p.r > 150 && p.g > 150 && p.b > 150; }

TEST_F(WindowProgram, TheFirstCardsTextStaysWithinItsBorder) {
  startAndSettle();
  const Geometry g = geometry();
  Shot shot(dir_ / "home.png");
  // The first card: its blue border and the selection ring 3 px outside it.
  const Box ring = boxOf(shot, g.x, g.y + 300, g.x + g.width / 2, g.y + 700, near(kBlue, 40));
  ASSERT_GT(ring.width(), 100);
  const int bottom = ring.y1 - 3;
  EXPECT_EQ(shot.count(ring.x0 + 10, bottom + 1, ring.x1 - 10, bottom + 25, lightText), 0);
  EXPECT_GT(shot.count(ring.x0 + 10, ring.y0 + 60, ring.x1 - 10, bottom - 4, lightText), 100);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, TheHomeScreenSaysTheLastRunCrashed) {
  start({}, {{"VESK_TEST_CRASH", "1"}});
  ASSERT_TRUE(program_->wait(60s));
  startAndSettle();
  const Geometry g = geometry();
  Shot shot(dir_ / "notice.png");  // the notice in orange below the cards
  EXPECT_GT(shot.count(g.x, g.y + g.height / 2, g.x + g.width, g.y + g.height,
                       near({255, 158, 10}, 40)),
            100);
  EXPECT_EQ(close(), 0);
}

// The first look at a camera solve frames it whole: the path of cameras around the points, not
// the view from the first camera with the others off screen.
TEST_F(WindowProgram, TheFirstSparseFramingShowsEveryCamera) {
  Project project = makeProject("ring");
  writeCircleModel(fs::path(project.folder) / "dataset" / "sparse" / "0");
  startProject(project);
  const Geometry g = geometry();
  Shot shot(dir_ / "first.png");
  // The viewport: right of the sidebar, above the console.
  const int x0 = g.x + 402, x1 = g.x + g.width - 2, y0 = g.y + 48, y1 = g.y + 672;
  const Box path = boxOf(shot, x0, y0, x1, y1, near({51, 217, 242}, 30));
  ASSERT_GT(path.width(), 100) << "the camera path in cyan";
  EXPECT_GT(path.x0, x0 + 10);
  EXPECT_LT(path.x1, x1 - 10);
  EXPECT_GT(path.y0, y0 + 10);
  EXPECT_LT(path.y1, y1 - 10);
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
