// The followed console keeps its newest line in view when the text size changes.
#include "tests/app/window_program.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

TEST_F(WindowProgram, TheFollowedConsoleKeepsItsLastLineInViewAcrossTextSizes) {
  // A solve that cannot be read: a red error about it is the console's newest line.
  const Project project = makeProject("cellar");
  const fs::path broken = fs::path(project.datasetReady()) / "sparse" / "0";
  fs::create_directories(broken);
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
    std::ofstream(broken / name) << "not a model";
  start({project.folder});
  ASSERT_TRUE(waitForLog("Truncated COLMAP file")) << logText();
  const Geometry g = geometry();
  const int bottom = g.y + 900 - 24;
  // Shots until one passes; false after the timeout.
  const auto until = [&](const std::function<bool(const Shot&)>& check) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      Shot shot(dir_ / "shot.png");
      if (shot.valid() && check(shot)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  const auto lastLineShown = [&](const Shot& s) {  // red text in the console's last rows
    return s.count(g.x + 420, bottom - 40, g.x + 1400, bottom - 2, near({255, 69, 59}, 40)) > 30;
  };
  const auto titleHeight = [&](const Shot& s) {  // the project's name in the top bar
    return boxOf(s, g.x + 50, g.y + 2, g.x + 400, g.y + 30, whiteish).height();
  };
  int before = 0;
  ASSERT_TRUE(until([&](const Shot& s) {
    before = titleHeight(s);
    return lastLineShown(s);
  }));
  keys({"ctrl+equal", "ctrl+equal", "ctrl+equal", "ctrl+equal", "ctrl+equal"});
  ASSERT_TRUE(until([&](const Shot& s) { return titleHeight(s) > before * 13 / 10; }));
  EXPECT_TRUE(until(lastLineShown));
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
