// What a new user sees first: the home screen's cards and notices.
#include "tests/app/window_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace vesk {
namespace {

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

}  // namespace
}  // namespace vesk
