// The media choosers with the installed zenity, answered as a person does: the first question,
// then a path typed into the file or folder chooser and Enter.
#include "tests/app/window_program.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

class InstalledZenity : public WindowProgram {
 protected:
  // The question (its default "Open File", or two steps back to "Use This Folder"), then the path
  // typed into the chooser that follows it.
  void choose(const std::string& title, const std::vector<std::string>& answer,
              const fs::path& typed) {
    const std::string question = waitForWindow("^" + title);
    ASSERT_FALSE(question.empty()) << "no question from zenity\n" << logText();
    const std::string asker = windowOwner(question);
    ASSERT_FALSE(asker.empty());
    Shot(dir_ / "question.png");
    answerWindow(question, "", answer);
    const std::string chooser = waitForWindow("^" + title, asker);
    ASSERT_FALSE(chooser.empty()) << "no chooser after the question\n" << logText();
    // Typing "/" opens the location field; no name in the fixtures' folders is longer than the
    // one typed, so the field has nothing to complete at the end.
    answerWindow(chooser, typed.string(), {});
    Shot(dir_ / "typed.png");  // what the person sees before Enter
    answerWindow(chooser, "", {"Return"});
    // On a loaded machine the chooser may take keys before its file list does; a person whose
    // typing was lost types the path again.
    if (!waitForWindowGone(chooser, 20s)) {
      Shot(dir_ / "still-open.png");
      answerWindow(chooser, "", {"ctrl+a"});
      answerWindow(chooser, typed.string(), {"Return"});
      ASSERT_TRUE(waitForWindowGone(chooser, 60s)) << "the chooser did not take the path typed";
    }
  }
  bool waitForWindowGone(const std::string& id, std::chrono::seconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (windowOwner(id).empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  const std::vector<std::string> openFile_ = {"Return"};
  const std::vector<std::string> useThisFolder_ = {"shift+Tab", "shift+Tab", "Return"};
};

TEST_F(InstalledZenity, NewFromMediaOpensTheFileOrFolderTyped) {
  fs::create_directories(dir_ / "media");
  std::ofstream(dir_ / "media" / "clip.mp4") << "not really a video";
  fs::create_directories(dir_ / "garden");
  for (const char* name : {"a.jpg", "b.jpg"})
    std::ofstream(dir_ / "garden" / name, std::ios::binary) << "\xFF\xD8\xFF";
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    fs::path typed;
    std::string announced;
  };
  for (const Case& c :
       {Case{"open a file", openFile_, dir_ / "media" / "clip.mp4", "clip.mp4: video"},
        Case{"use a folder", useThisFolder_, dir_ / "garden",
             "garden: 2 images (subfolders included)"}}) {
    SCOPED_TRACE(c.name);
    start({}, {}, false);
    ASSERT_TRUE(waitForLog("Ready")) << readFile(dir_ / "out.txt");
    settle();
    const Geometry g = geometry();
    click(g.x + 250 + 113, g.y + 46 + 415 + 65);  // New from Media
    ASSERT_NO_FATAL_FAILURE(choose("New from Media", c.answer, c.typed));
    const std::string name = c.typed.stem().string();
    ASSERT_TRUE(waitForLog("Opened project " + name, 60s)) << logText();
    EXPECT_NE(logText().find(c.announced), std::string::npos) << logText();
    EXPECT_TRUE(fs::exists(c.typed.parent_path() / (name + "_quillane") / "project.json"));
    EXPECT_EQ(close(), 0);
  }
}

TEST_F(InstalledZenity, AddCapturesTakesTheClipTyped) {
  const fs::path clip = dir_ / "clip.mp4";
  std::ofstream(clip) << "not really a video";
  start({}, {}, false);
  ASSERT_TRUE(waitForLog("Ready")) << readFile(dir_ / "out.txt");
  settle();
  const Geometry g = geometry();
  click(g.x + 250 + 3 * 238 + 113, g.y + 46 + 415 + 65);  // Batch
  const int x0 = g.x + 500, y0 = g.y + 470, x1 = g.x + 800, y1 = g.y + 505;
  const std::optional<Shot> chooser = shotWhen([&](const Shot& s) {  // New Batch, in blue
    return s.count(x0, y0, x1, y1, near(kBlue, 20)) > 200;
  });
  ASSERT_TRUE(chooser);
  const Box newBatch = boxOf(*chooser, x0, y0, x1, y1, near(kBlue, 20));
  click((newBatch.x0 + newBatch.x1) / 2, (newBatch.y0 + newBatch.y1) / 2);
  // The editor, 900 × 640 in the middle of the window.
  const int left = g.x + 270, top = g.y + 130;
  ASSERT_TRUE(shotWhen([&](const Shot& s) {  // its mark, in blue at the top left
    return s.count(left + 5, top + 5, left + 55, top + 50, near(kBlue, 20)) > 40;
  }));
  click(left + 82, top + 626);  // Add Captures...
  ASSERT_NO_FATAL_FAILURE(choose("Add a capture", openFile_, clip));
  EXPECT_TRUE(shotWhen([&](const Shot& s) {  // the new row's title
    return s.count(left + 60, top + 85, left + 300, top + 105, whiteish) > 20;
  }, 60s));
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
