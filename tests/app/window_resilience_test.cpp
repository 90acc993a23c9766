// The window under trouble: a GPU that falls behind, a frame that throws, a chooser that cannot
// open. The real program, driven as a person would (see window_program.h).
#include "tests/app/window_program.h"

#include "core/preferences.h"
#include "pipeline/batch_queue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

TEST_F(WindowProgram, AGpuThatFallsBehindSkipsFramesAndTrainingGoesOn) {
  writeBench();
  const fs::path stall = dir_ / "stall";
  start({(dir_ / "bench").string()}, {{"VESK_TEST_GPU_STALL_FILE", stall.string()}});
  ASSERT_TRUE(waitForLog("Opened project bench")) << logText();
  settle();
  const Geometry g = geometry();
  const int header = g.y + 141;  // the train card
  click(g.x + 350, header);      // Train
  ASSERT_TRUE(waitForLog("starting with", 60s)) << logText();
  std::ofstream(stall) << "held back";  // every wait of the window now runs out
  ASSERT_TRUE(waitForLog("The window skips frames until it catches up.")) << logText();
  fs::remove(stall);
  ASSERT_TRUE(program_->running()) << logText();
  const std::size_t skipped = logText().size();
  settle();
  click(g.x + 351, header);  // Stop and export: the window answers again
  ASSERT_TRUE(waitForLog("Wrote scene.ply", 60s)) << logText();
  const std::string after = logText().substr(skipped);
  EXPECT_NE(after.find("Training stopped at step"), std::string::npos) << after;
  EXPECT_EQ(logText().find("Could not start"), std::string::npos);
  EXPECT_EQ(close(), 0);
}

// Installed in a folder whose name is not UTF-8, the assistant sheet still opens and its snippet
// shows the name with a replacement character.
TEST_F(WindowProgram, TheAssistantSheetOpensFromAFolderNamedInLatin1) {
  const fs::path install = dir_ / "Qu\xe9llane";
  fs::create_directories(install);
  fs::copy(buildDir() + "/bin", install / "bin", fs::copy_options::recursive);
  const std::string built = buildDir();
  ::setenv("VESK_BUILD_DIR", install.c_str(), 1);
  startAndSettle();
  ::setenv("VESK_BUILD_DIR", built.c_str(), 1);
  const Geometry g = geometry();
  click(g.x + 1440 - 14 - 30, g.y + 23);  // MCP
  settle();
  click(g.x + (1440 + 780) / 2 - 20 - 40, g.y + (900 - 660) / 2 + 145);  // Copy
  settle();
  ASSERT_TRUE(program_->running()) << logText();
  EXPECT_EQ(logText().find("could not be drawn"), std::string::npos) << logText();
  const nlohmann::json parsed = nlohmann::json::parse(tool({"xclip", "-o", "-selection", "clipboard"}));
  EXPECT_EQ(parsed["mcpServers"]["quillane"]["command"],
            (dir_ / "Qu\xef\xbf\xbdllane" / "bin" / "QuillaneCLI").string());
  EXPECT_EQ(close(), 0);
}

// A part of the window that a modal dims while it covers it: the top bar for the home screen, a
// sheet's own blue for a sheet. In window coordinates.
struct Mark {
  int x0, y0, x1, y1;
  Rgb colour;
  int tolerance;  // below what dimming takes off it
  int least;      // pixels of it
};
const Mark kTopBar{500, 8, 1100, 38, kBar, 6, 5000};

// As the modal's dimming (black at 45 %) shows a colour under it.
Rgb dimmed(Rgb c) { return {c.r * 55 / 100, c.g * 55 / 100, c.b * 55 / 100}; }

int countIn(const Shot& shot, const Geometry& g, const Mark& m, Rgb colour, int tolerance) {
  return shot.count(g.x + m.x0, g.y + m.y0, g.x + m.x1, g.y + m.y1, near(colour, tolerance));
}
// Nothing over the part marked.
bool onTop(const Shot& shot, const Geometry& g, const Mark& m) {
  return countIn(shot, g, m, m.colour, m.tolerance) > m.least;
}
// The error popup in the middle of the window, and the part marked dimmed under it.
bool errorOver(const Shot& shot, const Geometry& g, const Mark& m) {
  return shot.count(g.x + 700, g.y + 440, g.x + 740, g.y + 460, near({43, 43, 46}, 4)) > 200 &&
         countIn(shot, g, m, dimmed(m.colour), 12) > m.least;
}

// Each home card that opens a chooser says in the window why none could open.
TEST_F(WindowProgram, AChooserThatCannotOpenSaysWhyInTheWindow) {
  struct Case {
    const char* name;
    bool zenityOnPath;
    int code;  // and what the stand-in zenity says
    const char* said;
    const char* reason;
  };
  const char* noDisplay = "(zenity:7): Gtk-WARNING **: cannot open display: :99";
  const char* refused = "This option is not available. Please see --help for all possible usages.";
  for (const Case& c :
       {Case{"no zenity", false, 1, noDisplay,
             "The file dialog needs the zenity program, which could not be started"},
        Case{"no display", true, 1, noDisplay,
             "The file dialog could not be shown: zenity found no display"},
        Case{"zenity fails", true, 255, refused,
             "The file dialog could not be shown: zenity ended with code 255 and said: This "
             "option is not available."}}) {
    SCOPED_TRACE(c.name);
    answerZenity(c.code, c.said);
    fs::create_directories(dir_ / "nobin");
    start({}, c.zenityOnPath ? std::map<std::string, std::string>{}
                             : std::map<std::string, std::string>{{"PATH", (dir_ / "nobin").string()}},
          c.zenityOnPath);
    ASSERT_TRUE(waitForLog("Ready")) << logText();
    const Geometry g = geometry();
    ASSERT_TRUE(shotWhen([&](const Shot& s) { return onTop(s, g, kTopBar); }));
    for (int card = 0; card < 3; ++card) {  // New from Media, Open Existing, Import COLMAP Data
      SCOPED_TRACE(card);
      click(g.x + 250 + card * 238 + 113, g.y + 46 + 415 + 65);
      const std::string line = "error: " + std::string(c.reason);
      auto said = [&] {  // times the log has said it
        int n = 0;
        const std::string log = logText();
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
      };
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (said() <= card && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
      ASSERT_EQ(said(), card + 1) << logText();
      EXPECT_TRUE(shotWhen([&](const Shot& s) { return errorOver(s, g, kTopBar); }));
      keys({"Return"});
      // Gone before the next card, so that a Return seen late cannot close the next one.
      ASSERT_TRUE(shotWhen([&](const Shot& s) { return onTop(s, g, kTopBar); }));
    }
    EXPECT_EQ(close(), 0);
  }
}

// Away from the home screen, the sentence shows over the sheet whose chooser could not open;
// the sheet stays under it with what it holds, and after Return the window answers again.
TEST_F(WindowProgram, AChooserThatCannotOpenOverASheetSaysWhyAndTheSheetStays) {
  const int left = 270, top = 130;  // the batch editor, 900 × 640 in the middle of the window
  const Mark batchMark{left + 5, top + 5, left + 55, top + 50, kBlue, 20, 40};
  const Mark queueRow{left + 60, top + 85, left + 300, top + 105, {255, 255, 255}, 30, 20};
  const Mark preferencesDone{900, 642, 960, 658, kBlue, 20, 200};
  struct Case {
    const char* name;
    bool batch;  // in the batch editor with a saved queue, else Preferences of an open project
    int x, y;    // the chooser's button
    Mark sheet;
    int doneX, doneY;
  };
  for (const Case& c :
       {Case{"Add Captures...", true, left + 82, top + 616, batchMark, left + 836, top + 40},
        Case{"Choose Destination...", true, left + 232, top + 616, batchMark, left + 836, top + 40},
        Case{"COLMAP Choose...", false, 924, 366, preferencesDone, 930, 650}}) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"zenity.count", "zenity.answer.1"}) fs::remove(dir_ / name);
    answerZenity(255, "This option is not available.");
    Geometry g;
    if (c.batch) {
      const fs::path clip = dir_ / "clip.mp4";
      std::ofstream(clip) << "not really a video";
      BatchQueue saved;
      saved.folder = (dir_ / "builds").string();
      saved.add({clip.string()}, Preferences{});
      ASSERT_EQ(saved.items.size(), 1u);
      saved.write();
      answerZenity(0, saved.folder, 1);  // Load Saved Batch...
      start();
      ASSERT_TRUE(waitForLog("Ready")) << logText();
      g = geometry();
      ASSERT_TRUE(shotWhen([&](const Shot& s) { return onTop(s, g, kTopBar); }));
      click(g.x + 250 + 3 * 238 + 113, g.y + 46 + 415 + 65);  // Batch
      ASSERT_TRUE(shotWhen([&](const Shot& s) {  // the chooser's New Batch, in blue
        return s.count(g.x + 500, g.y + 470, g.x + 800, g.y + 505, near(kBlue, 20)) > 200;
      }));
      click(g.x + 702, g.y + 488);  // Load Saved Batch...
      ASSERT_TRUE(shotWhen([&](const Shot& s) {
        return onTop(s, g, batchMark) && onTop(s, g, queueRow);
      })) << logText();
    } else {
      ASSERT_NO_FATAL_FAILURE(startProject(makeProject("shed")));
      g = geometry();
      click(g.x + g.width - 56 + 9, g.y + g.height - 12);  // the status bar's Preferences icon
      ASSERT_TRUE(shotWhen([&](const Shot& s) { return onTop(s, g, c.sheet); }));
    }
    click(g.x + c.x, g.y + c.y);
    ASSERT_TRUE(waitForLog("error: The file dialog could not be shown: zenity ended with code 255"))
        << logText();
    EXPECT_TRUE(shotWhen([&](const Shot& s) {
      return errorOver(s, g, c.sheet) &&
             (!c.batch || countIn(s, g, queueRow, dimmed(queueRow.colour), 30) > queueRow.least);
    }));
    keys({"Escape"});  // the message does not take it, nor the sheet under it
    settle();
    EXPECT_TRUE(shotWhen([&](const Shot& s) { return errorOver(s, g, c.sheet); }));
    keys({"Return"});
    EXPECT_TRUE(shotWhen([&](const Shot& s) {
      return onTop(s, g, c.sheet) && (!c.batch || onTop(s, g, queueRow));
    }));
    click(g.x + c.doneX, g.y + c.doneY);  // Done: the sheet closes
    EXPECT_TRUE(shotWhen([&](const Shot& s) { return onTop(s, g, kTopBar); }));
    EXPECT_EQ(close(), 0);
  }
}

}  // namespace
}  // namespace vesk
