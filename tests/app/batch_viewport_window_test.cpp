// While a batch builds, the viewport stays off: the batch's projects are neither shown nor
// listed in the Frames view behind the batch editor.
#include "tests/app/window_program.h"

#include "core/preferences.h"
#include "pipeline/batch_queue.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

TEST_F(WindowProgram, WhileABatchBuildsTheViewportStaysOff) {
  const fs::path clip = dir_ / "clip.mp4";
  // Large enough that extraction lasts a few seconds on a loaded machine.
  tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=3840x2160:rate=5",
        "-t", "60", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(fs::exists(clip));
  const fs::path builds = dir_ / "builds";
  {
    BatchQueue saved;
    saved.folder = builds.string();
    saved.add({clip.string()}, Preferences{});
    ASSERT_EQ(saved.items.size(), 1u);
    saved.write();
  }
  answerZenity(0, builds.string());  // Load Saved Batch...
  start();
  ASSERT_TRUE(waitForLog("Ready")) << logText();
  const Geometry g = geometry();
  const auto press = [](int x, int y) {  // held, so that a slow frame cannot lose it
    tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(200ms);
    tool({"xdotool", "mousedown", "1"});
    std::this_thread::sleep_for(400ms);
    tool({"xdotool", "mouseup", "1"});
  };
  // The editor, 900 × 640 in the middle of the window, with Start at its bottom right.
  const int left = g.x + 270, top = g.y + 130;
  const auto shotWhen = [&](const std::function<bool(const Shot&)>& check) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      Shot shot(dir_ / "shot.png");
      if (shot.valid() && check(shot)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  const auto stopShown = [&](const Shot& s) {
    return s.count(left + 800, top + 615, left + 870, top + 640, near({255, 69, 59}, 40)) > 20;
  };
  press(g.x + 250 + 3 * 238 + 113, g.y + 46 + 415 + 65);  // Batch
  ASSERT_TRUE(shotWhen([&](const Shot& s) {  // the chooser's buttons
    return s.count(g.x + 600, g.y + 470, g.x + 800, g.y + 505, whiteish) > 20;
  }));
  press(g.x + 702, g.y + 488);  // Load Saved Batch...
  ASSERT_TRUE(shotWhen([&](const Shot& s) {  // the loaded row's title
    return s.count(left + 60, top + 85, left + 300, top + 105, whiteish) > 20;
  }));
  press(left + 831, top + 626);  // Start
  ASSERT_TRUE(shotWhen(stopShown));
  // Frames are being written: the strip of the viewport right of the editor stays black, with
  // no thumbnail of them.
  ASSERT_TRUE(waitForLog("Batch: building", 30s)) << logText();
  const auto framesFolder = [&] {  // the batch's project, made in its destination
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(builds, error))
      if (fs::is_directory(entry.path() / "frames")) return entry.path() / "frames";
    return fs::path();
  };
  const auto end = std::chrono::steady_clock::now() + 120s;
  int framesSeen = 0, lit = 0;
  while (std::chrono::steady_clock::now() < end && framesSeen < 10) {
    Shot shot(dir_ / "running.png");
    if (!stopShown(shot)) break;
    lit = std::max(lit, shot.count(g.x + 1180, g.y + 90, g.x + 1430, g.y + 600,
                                   [](Rgb p) { return std::max({p.r, p.g, p.b}) > 40; }));
    std::error_code error;
    const fs::path frames = framesFolder();
    if (!frames.empty() && !fs::is_empty(frames, error)) ++framesSeen;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(framesSeen, 10) << "no frames were written while the batch ran";
  EXPECT_LT(lit, 200) << "the viewport showed the batch's project";
  close();
}

}  // namespace
}  // namespace vesk
