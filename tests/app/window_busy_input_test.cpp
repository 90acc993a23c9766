// The window while the camera solve matches on the GPU: frames are slow then, and a person's
// clicks and keys still act. The real program, driven as a person would (see window_program.h).
#include "tests/app/window_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

class BusyWindow : public WindowProgram {
 protected:
  // An ordinary click: the pointer rests on the target until a frame has drawn it there, then
  // the button goes down and up and the pointer moves on at once, as a hand does.
  void quickClick(int x, int y, int awayX, int awayY) {
    tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    settle(2);
    tool({"xdotool", "click", "1", "mousemove", std::to_string(awayX), std::to_string(awayY)});
  }
  std::string ffmpegPathSaved() const {
    try {
      return settings().value("ffmpegPath", std::string());
    } catch (const std::exception&) {
      return {};  // not written yet
    }
  }
};

bool greenText(Rgb p) { return std::abs(p.r - 48) < 40 && p.g > 170 && std::abs(p.b - 89) < 40; }
bool redText(Rgb p) { return p.r > 200 && p.g < 120 && p.b < 110; }

TEST_F(BusyWindow, ClicksAndKeysActWhileTheCameraSolveMatchesOnTheGpu) {
  const fs::path clip = dir_ / "room.mp4";
  tool({buildDir() + "/bin/vesk_demo_scene", "--clip", clip.string()});
  ASSERT_TRUE(fs::exists(clip));
  Project project = makeProject("room");
  project.inputs = {{clip.string(), InputKind::Video}};
  project.ingest.targetFrameCount = 72;  // several hundred pairs: matching lasts a while
  project.sparse.gpuMatching = true;
  project.save();
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project room")) << logText();
  settle();
  const Geometry g = geometry();
  click(g.x + g.width - 14 - 40, g.y + 23);  // Run All
  ASSERT_TRUE(waitForLog("image pairs on the GPU", 300s)) << logText();

  // Preferences, from the status bar's gear.
  quickClick(g.x + g.width - 56 + 7, g.y + g.height - 12, g.x + 300, g.y + 300);
  const auto sheetShown = [&](const Shot& s) {  // the two green tool paths of the sheet
    return s.count(g.x + 400, g.y + 200, g.x + 1040, g.y + 700, greenText) > 150;
  };
  const std::optional<Shot> sheet = shotWhen(sheetShown, 120s);
  ASSERT_TRUE(sheet) << "the click on the gear did not open Preferences";
  // The ffmpeg field stands just below the lower green line; typed into, with a quick
  // Backspace, it keeps what a person sees.
  const Box paths = boxOf(*sheet, g.x + 400, g.y + 200, g.x + 1040, g.y + 700, greenText);
  quickClick(g.x + 600, paths.y1 + 22, g.x + 300, g.y + 300);
  settle(4);
  tool({"xdotool", "type", "--delay", "40", "abc"});
  tool({"xdotool", "key", "BackSpace"});
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (ffmpegPathSaved() != "ab" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ffmpegPathSaved(), "ab");
  // Sent in one go, so a slow frame sees the "/" and the Ctrl pressed after it together: the
  // "/" is kept.
  tool({"xdotool", "keydown", "slash", "keydown", "ctrl", "keyup", "slash", "keyup", "ctrl", "key",
        "x"});
  const auto typedEnd = std::chrono::steady_clock::now() + 120s;
  while (!ffmpegPathSaved().ends_with('x') && std::chrono::steady_clock::now() < typedEnd)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ffmpegPathSaved(), "ab/x");
  tool({"xdotool", "key", "Escape"});  // closes the sheet and keeps the typing
  EXPECT_TRUE(shotWhen([&](const Shot& s) { return !sheetShown(s); }, 120s))
      << "Escape did not close Preferences";
  settle(4);
  EXPECT_EQ(ffmpegPathSaved(), "ab/x");

  // Cancel, in red at the top bar's right while the solve runs.
  const std::optional<Shot> bar = shotWhen([&](const Shot& s) {
    return s.count(g.x + g.width - 400, g.y + 10, g.x + g.width, g.y + 36, redText) > 20;
  });
  ASSERT_TRUE(bar) << "no Cancel in the top bar";
  const Box cancel = boxOf(*bar, g.x + g.width - 400, g.y + 10, g.x + g.width, g.y + 36, redText);
  ASSERT_FALSE(logText().find("GPU matching: ") != std::string::npos)
      << "matching ended before the test could click; give it more frames";
  quickClick((cancel.x0 + cancel.x1) / 2, (cancel.y0 + cancel.y1) / 2, g.x + 700, g.y + 500);
  EXPECT_TRUE(waitForLog("Sparse reconstruction cancelled", 60s)) << logText();
  EXPECT_EQ(logText().find("GPU matching: "), std::string::npos) << "not cancelled while matching";
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
