// Runs the built Quillane as a person would, on the display the test runs on (ctest gives it one
// through xvfb-run): screenshots checked in regions, xdotool for size, keys and clicks, the log
// file for what happened. A stand-in zenity on PATH answers the dialogs and records them.
#include "tests/app/window_program.h"

#include "core/project.h"
#include "core/project_paths.h"
#include "files/colmap_binary.h"
#include "core/technique.h"
#include "core/preferences.h"
#include "core/text.h"
#include "files/image_io.h"
#include "files/look_files.h"
#include "files/splat_file.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/batch_queue.h"
#include "selfcheck/synthetic_dataset.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

TEST_F(WindowProgram, StartsInOrderAndShowsTheHomeScreen) {
  startAndSettle();
  const std::string log = logText();
  std::size_t at = 0;
  for (const char* step : {"Quillane 1.3.2 starting", "Vulkan device [0]: ", "Creating the window",
                           "Creating the Vulkan device", "GPU: ", "Setting up the interface",
                           "Building the GPU kernels", "Ready"}) {
    const std::size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " after byte " << at << " of\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("Could not start"), std::string::npos);

  // 1440 × 900 fits nine tenths of the 1600 × 1000 screen, centred.
  const Geometry g = geometry();
  EXPECT_EQ(g.width, 1440);
  EXPECT_EQ(g.height, 900);
  EXPECT_EQ(g.x, 80);
  EXPECT_EQ(g.y, 50);

  Shot shot(dir_ / "home.png");
  ASSERT_TRUE(shot.valid());
  // Top bar: its colour across, the mark at its left.
  EXPECT_GT(shot.count(g.x + 500, g.y + 4, g.x + 900, g.y + 40, near(kBar)), 400 * 30);
  EXPECT_GT(shot.count(g.x + 14, g.y + 10, g.x + 40, g.y + 36, [](Rgb p) { return p.b > 90; }), 200);
  // Heading in white, centred over the cards.
  const int contentY = g.y + 46;
  EXPECT_GT(shot.count(g.x + 520, contentY + 345, g.x + 920, contentY + 375, whiteish), 300);
  // Four cards with their white titles; the first has the blue selection ring.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const int left = g.x + 250 + i * 238, top = contentY + 415;
    EXPECT_GT(shot.count(left + 14, top + 44, left + 200, top + 62, whiteish), 60);
    // Inside the card, away from its text, the darkening over the picture.
    EXPECT_GT(shot.count(left + 150, top + 10, left + 220, top + 40,
                         [](Rgb p) { return p.r < 70 && p.g < 70 && p.b < 90; }),
              70 * 30 * 9 / 10);
  }
  const int ringX = g.x + 250 - 3;
  EXPECT_GT(shot.count(ringX - 1, contentY + 450, ringX + 2, contentY + 500, near(kBlue, 30)), 40);
  EXPECT_EQ(shot.count(g.x + 488 - 3 - 1, contentY + 450, g.x + 488 - 3 + 2, contentY + 500,
                       near(kBlue, 30)),
            0);
  // No status bar on the home screen: the picture reaches the bottom.
  EXPECT_LT(shot.count(g.x + 300, g.y + 880, g.x + 1100, g.y + 900, near(kBar, 2)), 100);

  // The window as a picture for the README.
  fs::create_directories(buildDir() + "/screenshots");
  tool({"import", "-window", "root", "-crop",
        std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) +
            "+" + std::to_string(g.y),
        "+repage", buildDir() + "/screenshots/home.png"});
  EXPECT_EQ(close(), 0);
  EXPECT_NE(logText().find("Quillane 1.3.2 starting"), std::string::npos);
}

TEST_F(WindowProgram, CtrlKeysChangeAndStoreTheTextSize) {
  startAndSettle();
  const Geometry g = geometry();
  keys({"ctrl+equal", "ctrl+equal", "ctrl+equal", "ctrl+equal"});
  settle();
  EXPECT_NEAR(settings().value("textSize", 0.0), 1.4, 1e-6);
  // Everything grows by the same factor: the top bar is 46 × 1.4 = 64 px high now.
  {
    Shot shot(dir_ / "bigger.png");
    EXPECT_GT(shot.count(g.x + 600, g.y + 56, g.x + 800, g.y + 62, near(kBar)), 200 * 6 * 9 / 10);
  }
  keys({"ctrl+minus"});
  settle();
  EXPECT_NEAR(settings().value("textSize", 0.0), 1.3, 1e-6);
  keys({"ctrl+0"});
  settle();
  EXPECT_NEAR(settings().value("textSize", 0.0), 1.0, 1e-6);
  {
    Shot shot(dir_ / "back.png");
    EXPECT_LT(shot.count(g.x + 600, g.y + 56, g.x + 800, g.y + 62, near(kBar)), 200);
  }
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, ResizingRebuildsTheSwapchainAtTheNewSize) {
  startAndSettle();
  tool({"xdotool", "windowsize", "--sync", windowId(), "1000", "700"});
  settle();
  const Geometry g = geometry();
  ASSERT_EQ(g.width, 1000);
  Shot shot(dir_ / "resized.png");
  // The bar now ends at the new right edge, and the cards sit in a narrower row.
  EXPECT_GT(shot.count(g.x + 940, g.y + 4, g.x + 960, g.y + 8, near(kBar)), 60);
  EXPECT_EQ(shot.count(g.x + 1004, g.y + 4, g.x + 1040, g.y + 8, near(kBar)), 0);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, TheChooserOpensAProjectAndTheStatusBarAppears) {
  const Project project = makeProject("yard");
  answerZenity(0, project.folder);
  startAndSettle();
  const Geometry g = geometry();
  click(g.x + 250 + 238 + 113, g.y + 46 + 415 + 65);  // Open Existing Project
  ASSERT_TRUE(waitForLog("Opened project yard", 10s)) << logText();
  const auto runs = zenityRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{
                         "--file-selection", "--directory",
                         "--title=Open an existing Quillane project (the folder containing "
                         "project.json)",
                         "--filename=" + (dir_ / "home").string() + "/"}));
  settle();
  Shot shot(dir_ / "project.png");
  EXPECT_GT(shot.count(g.x + 300, g.y + 900 - 20, g.x + 700, g.y + 900 - 4, near(kBar)), 300 * 10);
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(settings()["recentProjects"][0], project.folder);
  EXPECT_EQ(settings()["lastDirectory"], dir_.string());
}

TEST_F(WindowProgram, UseThisFolderChoosesAFolderOfMediaForANewProject) {
  const fs::path photos = dir_ / "garden";
  fs::create_directories(photos / "more");
  for (const fs::path& file : {photos / "a.jpg", photos / "more" / "b.jpg"}) {
    std::ofstream(file, std::ios::binary) << "\xFF\xD8\xFF";
  }
  answerZenity(1, "Use This Folder", 1);  // the first question's extra button
  answerZenity(0, photos.string(), 2);    // then the folder chooser at the same place
  startAndSettle();
  const Geometry g = geometry();
  click(g.x + 250 + 113, g.y + 46 + 415 + 65);  // New from Media
  ASSERT_TRUE(waitForLog("Opened project garden", 15s)) << logText();
  EXPECT_NE(logText().find("garden: 2 images (subfolders included)"), std::string::npos);
  EXPECT_NE(logText().find("Created project " + (dir_ / "garden_quillane").string()),
            std::string::npos);
  const auto runs = zenityRuns();
  ASSERT_EQ(runs.size(), 2u);
  const std::string title =
      "--title=New from Media — open one video or E57, or Use This Folder for every image and "
      "video in it, subfolders included, or for an FJD capture folder";
  const std::string start = "--filename=" + (dir_ / "home").string() + "/";
  EXPECT_EQ(runs[0], (std::vector<std::string>{"--question", "--no-markup", title,
                                               "--text=" + title.substr(8), "--ok-label=Open File",
                                               "--cancel-label=Cancel",
                                               "--extra-button=Use This Folder"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"--file-selection", "--directory", title, start}));
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(settings()["lastDirectory"], dir_.string());
}

TEST_F(WindowProgram, AProjectOnTheCommandLineOpensWithSidebarViewportAndConsole) {
  const Project project = makeProject("porch");
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project porch")) << logText();
  settle();
  const Geometry g = geometry();
  Shot shot(dir_ / "layout.png");
  const int top = g.y + 46, bottom = g.y + 900 - 24;
  // Sidebar (0.157 grey), viewport (0.086) and console (0.118) side by side and stacked.
  EXPECT_GT(shot.count(g.x + 2, top + 10, g.x + 10, bottom - 10, near({40, 40, 42}, 2)),
            8 * (bottom - top - 20) * 9 / 10);
  EXPECT_GT(shot.count(g.x + 500, top + 20, g.x + 1400, top + 100, near({22, 22, 24}, 2)),
            900 * 80 * 9 / 10);
  EXPECT_GT(shot.count(g.x + 500, bottom - 100, g.x + 1400, bottom - 60, near({30, 30, 31}, 2)),
            900 * 40 * 8 / 10);
  // The status bar says the project is ready.
  EXPECT_GT(shot.count(g.x + 200, bottom + 2, g.x + 800, bottom + 22, near(kBar)), 600 * 20 * 8 / 10);
  EXPECT_EQ(close(), 0);
}


TEST_F(WindowProgram, ASplatFileShowsItsSceneAndTheMouseMovesIt) {
  const fs::path ply = dir_ / "slab.ply";
  writeSlab(ply);
  start({ply.string()});
  ASSERT_TRUE(waitForLog("Loaded 3000 splats")) << logText();
  settle();
  const Geometry g = geometry();
  // The view: right of the sidebar, above the console.
  const int x0 = g.x + 500, x1 = g.x + 1400, y0 = g.y + 150, y1 = g.y + 650;
  const int cx = g.x + 950, cy = g.y + 400;
  Shot first(dir_ / "first.png");
  ASSERT_TRUE(first.valid());
  auto lit = [](Rgb p) { return p.r + p.g + p.b > 200; };
  const int area = (x1 - x0) * (y1 - y0);
  EXPECT_GT(first.count(x0, y0, x1, y1, lit), area / 10);  // the splats, not an empty state
  // The frame fills the view's width: the engine renders at the region's own aspect.
  EXPECT_GT(first.count(g.x + 420, y0, g.x + 440, y1, near({0, 0, 0}, 3)), 20 * (y1 - y0) * 9 / 10);

  auto drag = [&](const char* button, int dx, int dy, const char* modifier = nullptr) {
    tool({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy)});
    std::this_thread::sleep_for(200ms);
    if (modifier) tool({"xdotool", "keydown", modifier});
    tool({"xdotool", "mousedown", button});
    for (int step = 1; step <= 4; ++step) {
      std::this_thread::sleep_for(80ms);
      tool({"xdotool", "mousemove", std::to_string(cx + dx * step / 4),
            std::to_string(cy + dy * step / 4)});
    }
    std::this_thread::sleep_for(150ms);
    tool({"xdotool", "mouseup", button});
    if (modifier) tool({"xdotool", "keyup", modifier});
    std::this_thread::sleep_for(1500ms);
  };
  drag("1", 220, 40);
  Shot orbited(dir_ / "orbited.png");
  EXPECT_GT(changed(first, orbited, x0, y0, x1, y1), area / 20) << "a left drag orbits";

  // The wheel zooms: out, less of the view is lit.
  Shot beforeZoom(dir_ / "before_zoom.png");
  tool({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy)});
  for (int i = 0; i < 4; ++i) tool({"xdotool", "click", "5"});
  std::this_thread::sleep_for(1500ms);
  Shot zoomed(dir_ / "zoomed.png");
  EXPECT_LT(zoomed.count(x0, y0, x1, y1, lit), beforeZoom.count(x0, y0, x1, y1, lit) * 8 / 10);
  // A pan slides the picture along with the pointer: the lit part moves right.
  auto litColumns = [&](const Shot& shot) {
    double sum = 0, count = 0;
    for (int y = y0; y < y1; y += 4)
      for (int x = x0; x < x1; x += 4)
        if (lit(shot.at(x, y))) sum += x, ++count;
    return count ? sum / count : 0.0;
  };
  for (const auto& [button, modifier] :
       {std::pair<const char*, const char*>{"3", nullptr}, {"2", nullptr}, {"1", "shift"}}) {
    SCOPED_TRACE(std::string("button ") + button + (modifier ? " with shift" : ""));
    Shot before(dir_ / "before_pan.png");
    drag(button, 120, 0, modifier);
    Shot after(dir_ / "after_pan.png");
    EXPECT_GT(litColumns(after) - litColumns(before), 60);
  }

  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, AProjectWithACameraSolveShowsItsCamerasAndFFramesThem) {
  Project project = makeProject("yard");
  writeCircleModel(fs::path(project.folder) / "dataset" / "sparse" / "0");
  fs::create_directories(fs::path(project.folder) / "output");
  writeSlab(fs::path(project.folder) / "output" / "scene.ply");
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project yard")) << logText();
  settle();
  std::this_thread::sleep_for(1500ms);
  const Geometry g = geometry();
  const int x0 = g.x + 430, x1 = g.x + 1430, y0 = g.y + 100, y1 = g.y + 660;
  Shot framed(dir_ / "framed.png");
  ASSERT_TRUE(framed.valid());
  // The path in cyan, the dots in yellow and the frusta in orange.
  EXPECT_GT(framed.count(x0, y0, x1, y1, near({51, 217, 242}, 30)), 100);
  EXPECT_GT(framed.count(x0, y0, x1, y1, near({255, 199, 64}, 30)), 40);
  EXPECT_GT(framed.count(x0, y0, x1, y1, near({250, 158, 56}, 40)), 40);
  // The mode pill offers Sparse and Splat, Sparse lit in blue at the top right.
  EXPECT_GT(framed.count(g.x + 1250, g.y + 45, g.x + 1440, g.y + 85, near(kBlue, 12)), 200);
  const int cx = g.x + 950, cy = g.y + 420;
  drag(cx, cy, 240, 40);
  std::this_thread::sleep_for(1500ms);
  Shot moved(dir_ / "moved.png");
  EXPECT_GT(changed(framed, moved, x0, y0, x1, y1), 500);
  // Held for a moment, as a person presses it, with the pointer over the view.
  tool({"xdotool", "windowfocus", "--sync", windowId()});
  tool({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy)});
  std::this_thread::sleep_for(200ms);
  tool({"xdotool", "keydown", "f"});
  std::this_thread::sleep_for(150ms);
  tool({"xdotool", "keyup", "f"});
  std::this_thread::sleep_for(1500ms);
  Shot restored(dir_ / "restored.png");
  EXPECT_LT(changed(framed, restored, x0, y0, x1, y1), 200) << "F frames the cameras again";
  // Splat in the pill shows the project's trained scene, without the cameras.
  click(g.x + 1399, g.y + 68);
  std::this_thread::sleep_for(2500ms);
  Shot splat(dir_ / "splat.png");
  // Framed with the whole ring of cameras in view, the slab fills less of the picture.
  EXPECT_GT(splat.count(x0, y0, x1, y1, [](Rgb p) { return p.r + p.g + p.b > 200; }), 15000);
  EXPECT_LT(splat.count(x0, y0, x1, y1, near({51, 217, 242}, 15)), 40);
  EXPECT_GT(splat.count(g.x + 1360, g.y + 55, g.x + 1440, g.y + 80, near(kBlue, 12)), 100);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, AnEmptyProjectSaysWhatComesAndTheConsoleComesBackFromItsChip) {
  const Project project = makeProject("shed");
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project shed")) << logText();
  settle();
  const Geometry g = geometry();
  const int cx = g.x + 922, cy = g.y + 359;
  Shot empty(dir_ / "empty.png");
  ASSERT_TRUE(empty.valid());
  // The cube above the message in faint grey, the message's two lines in dim text.
  EXPECT_GT(empty.count(cx - 30, cy - 70, cx + 30, cy - 10, near({107, 107, 115}, 12)), 60);
  EXPECT_GT(empty.count(cx - 150, cy, cx + 150, cy + 17, near({158, 158, 166}, 25)), 60);
  EXPECT_GT(empty.count(cx - 150, cy + 17, cx + 150, cy + 36, near({158, 158, 166}, 25)), 60);
  // Hidden from its header, the console leaves a chip at the viewport's bottom-left.
  click(g.x + 425, g.y + 688);
  std::this_thread::sleep_for(800ms);
  Shot hidden(dir_ / "hidden.png");
  EXPECT_GT(hidden.count(g.x + 500, g.y + 760, g.x + 1400, g.y + 860, near({22, 22, 24}, 2)),
            900 * 100 * 9 / 10);
  click(g.x + 450, g.y + 851);
  std::this_thread::sleep_for(800ms);
  Shot back(dir_ / "back.png");
  EXPECT_GT(back.count(g.x + 500, g.y + 760, g.x + 1400, g.y + 860, near({30, 30, 31}, 2)),
            900 * 100 * 7 / 10);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, TheAssistantSheetCopiesItsSnippetToTheClipboard) {
  startAndSettle();
  const Geometry g = geometry();
  click(g.x + 1440 - 14 - 30, g.y + 23);  // MCP, the rightmost button of the home screen
  settle();
  // The sheet is 780 wide, centred; Copy sits at the right of the snippet box.
  click(g.x + (1440 + 780) / 2 - 20 - 40, g.y + (900 - 660) / 2 + 145);
  settle();
  const std::string clipboard = tool({"xclip", "-o", "-selection", "clipboard"});
  const nlohmann::json parsed = nlohmann::json::parse(clipboard);
  EXPECT_EQ(parsed["mcpServers"]["quillane"]["command"], buildDir() + "/bin/QuillaneCLI");
  EXPECT_EQ(parsed["mcpServers"]["quillane"]["args"][0], "mcp");
  {
    Shot shot(dir_ / "assistants.png");  // the sheet's popup colour where the picture was
    EXPECT_GT(shot.count(g.x + 400, g.y + 600, g.x + 1000, g.y + 640, near({43, 43, 46}, 4)),
              600 * 40 * 8 / 10);
  }
  keys({"Escape"});
  settle();
  Shot shot(dir_ / "closed.png");
  EXPECT_LT(shot.count(g.x + 400, g.y + 600, g.x + 1000, g.y + 640, near({43, 43, 46}, 4)), 2000);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, PreferencesSaveAPathAsItIsTyped) {
  const Project project = makeProject("shed");
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project shed")) << logText();
  settle();
  const Geometry g = geometry();
  click(g.x + g.width - 56 + 9, g.y + g.height - 12);  // the status bar's Preferences icon
  settle();
  keys({"Tab"});  // to the COLMAP field
  tool({"xdotool", "type", "--delay", "80", "/opt/colmap-cuda"});
  settle();
  EXPECT_EQ(settings().value("colmapPath", ""), "/opt/colmap-cuda");
  keys({"Escape"});  // closes the sheet and keeps what was typed
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(settings().value("colmapPath", ""), "/opt/colmap-cuda");
}

TEST_F(WindowProgram, ImportingAProjectFolderAsksAndOpensIt) {
  const Project project = makeProject("attic");
  answerZenity(0, project.folder);
  startAndSettle();
  const Geometry g = geometry();
  click(g.x + 250 + 2 * 238 + 113, g.y + 46 + 415 + 65);  // Import COLMAP Data
  settle();
  {
    Shot shot(dir_ / "asked.png");  // "Already a project" in the middle of the window
    EXPECT_GT(shot.count(g.x + 560, g.y + 400, g.x + 880, g.y + 500, near({43, 43, 46}, 4)),
              320 * 100 / 3);
  }
  EXPECT_EQ(logText().find("Opened project"), std::string::npos);  // nothing opened yet
  click(g.x + 580, g.y + 520);  // Open Project
  ASSERT_TRUE(waitForLog("Opened project attic", 10s)) << logText();
  const auto runs = zenityRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][2],
            "--title=Import COLMAP data: a reconstruction folder containing images/ and a sparse "
            "model, or a Nimbrel capture");
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, AnIngestEditRewritesProjectJsonOnce) {
  const Project project = makeProject("barn");
  const fs::path file = fs::path(project.folder) / "project.json";
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project barn")) << logText();
  settle();
  const auto written = fs::last_write_time(file);
  const Geometry g = geometry();
  click(g.x + 363, g.y + 339);  // the "Reject blurry frames" switch of the Prepare frames card
  settle();
  const nlohmann::json saved = nlohmann::json::parse(readFile(file));
  EXPECT_EQ(saved["ingest"]["blurRejection"], false);
  const auto afterEdit = fs::last_write_time(file);
  EXPECT_NE(afterEdit, written);
  settle();  // nothing more is written while nobody edits
  EXPECT_EQ(fs::last_write_time(file), afterEdit);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, ABudgetTooLargeForTheGpuIsRefusedInRed) {
  Project project = makeProject("hall");
  project.inputs.clear();
  project.externalDataset = (dir_ / "dataset").string();  // imported: the train card follows the input card
  project.training.technique = gs::Technique::MCMC;
  project.training.splatBudget = 100000000;
  project.save();
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project hall")) << logText();
  settle();
  const Geometry g = geometry();
  click(g.x + 60, g.y + 195);  // the train card's Settings drawer
  settle();
  Shot shot(dir_ / "budget.png");
  // The refusal under "Splat budget", in failure red, on the sidebar's train card.
  EXPECT_GT(shot.count(g.x + 12, g.y + 346, g.x + 390, g.y + 506, near({255, 69, 59}, 40)), 300);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, RunAllAsksBeforeReplacingASolvedReconstruction) {
  const Project project = makeProject("loft");
  const fs::path model = fs::path(project.folder) / "dataset" / "sparse" / "0";
  fs::create_directories(model);
  std::ofstream(model / "cameras.txt") << "# none\n";
  std::ofstream(model / "images.txt") << "# none\n";
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project loft")) << logText();
  settle();
  const Geometry g = geometry();
  click(g.x + g.width - 14 - 40, g.y + 23);  // Run All
  settle();
  Shot shot(dir_ / "replace.png");
  EXPECT_GT(shot.count(g.x + 560, g.y + 400, g.x + 880, g.y + 480, near({43, 43, 46}, 4)),
            320 * 80 / 3);
  EXPECT_EQ(logText().find("Prepare frames"), std::string::npos);  // nothing ran
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, TheTrainCardWarnsWhenFewFramesWerePlaced) {
  const Project project = makeProject("shed");
  const fs::path frames = fs::path(project.folder) / "frames";
  fs::create_directories(frames);
  for (int i = 0; i < 20; ++i) std::ofstream(frames / ("frame_" + std::to_string(i) + ".jpg")) << "x";
  const fs::path model = fs::path(project.folder) / "dataset" / "sparse" / "0";
  fs::create_directories(model);
  std::ofstream(model / "cameras.txt") << "1 PINHOLE 64 48 50 50 32 24\n";
  std::ofstream images(model / "images.txt");
  for (int i = 1; i <= 4; ++i) images << i << " 1 0 0 0 0 0 0 1 frame_" << i << ".jpg\n\n";
  images.close();
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project shed")) << logText();
  settle();
  const Geometry g = geometry();
  Shot shot(dir_ / "few_placed.png");
  // "Only 4 of 20 frames were placed by COLMAP. ..." in the notice orange, under the train
  // card's title line.
  EXPECT_GT(shot.count(g.x + 12, g.y + 544, g.x + 390, g.y + 598, near({255, 158, 10}, 30)),
            150);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, TrainsFromTheTrainCardPausesResumesAndStopsWithTheSceneWritten) {
  writeBench();
  start({(dir_ / "bench").string()});  // a COLMAP dataset: imported as a new project
  ASSERT_TRUE(waitForLog("Opened project bench")) << logText();
  settle();
  const Geometry g = geometry();
  const int header = g.y + 141;  // the train card, below the input card for an imported reconstruction
  click(g.x + 350, header);     // Train
  ASSERT_TRUE(waitForLog("starting with", 60s)) << logText();
  std::this_thread::sleep_for(2s);
  click(g.x + 330, header);  // Pause
  settle();
  {
    Shot shot(dir_ / "paused.png");  // the card is highlighted in its accent while the run lives
    EXPECT_GT(shot.count(g.x + 20, g.y + 121, g.x + 380, g.y + 128, near({143, 71, 179}, 25)), 200);
  }
  click(g.x + 330, header);  // Resume
  std::this_thread::sleep_for(1s);
  click(g.x + 351, header);  // Stop and export
  ASSERT_TRUE(waitForLog("Wrote scene.ply", 60s)) << logText();
  EXPECT_NE(logText().find("Training stopped at step"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "bench_quillane" / "output" / "scene.ply"));
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, ASplatFileInCapitalsOpensWithoutAProject) {
  const fs::path scene = dir_ / "garden.PLY";
  std::ofstream(scene) << "ply\n";
  startAndSettle({scene.string()});
  const Geometry g = geometry();
  Shot shot(dir_ / "scene.png");
  // Only Home in the top bar: no blue Run All, and the status bar is there.
  EXPECT_EQ(shot.count(g.x + 1200, g.y + 8, g.x + 1430, g.y + 38, near(kBlue, 20)), 0);
  EXPECT_GT(shot.count(g.x + 1300, g.y + 12, g.x + 1430, g.y + 34, near({66, 66, 68}, 6)), 200);
  EXPECT_GT(shot.count(g.x + 200, g.y + 900 - 20, g.x + 800, g.y + 900 - 4, near(kBar)), 600 * 16 * 8 / 10);
  EXPECT_EQ(logText().find("Opened project"), std::string::npos);

  // Reveal shows the file's folder through xdg-open, given as one argument.
  std::ofstream opener(dir_ / "bin" / "xdg-open");
  opener << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << (dir_ / "xdg.args").string() << "\"\n";
  opener.close();
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  click(g.x + 48, g.y + 115);
  settle();
  EXPECT_EQ(readFile(dir_ / "xdg.args"), dir_.string() + std::string(1, '\0'));
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, TheConsoleClearsAndHides) {
  const Project project = makeProject("cellar");
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project cellar")) << logText();
  settle();
  const Geometry g = geometry();
  const int bottom = g.y + 900 - 24;
  auto consoleText = [&](const char* file) {  // near-white log text in the console's lines
    Shot shot(dir_ / file);
    return shot.count(g.x + 420, bottom - 150, g.x + 1400, bottom - 4, whiteish);
  };
  EXPECT_GT(consoleText("full.png"), 80);
  click(g.x + 1440 - 16 - 12, bottom - 200 + 13);  // Clear, at the right of the console header
  settle();
  EXPECT_LT(consoleText("cleared.png"), 10);
  click(g.x + 404 + 10 + 8, bottom - 200 + 13);  // the chevron that hides the console
  settle();
  Shot shot(dir_ / "hidden.png");  // the viewport's colour reaches the status bar
  EXPECT_GT(shot.count(g.x + 500, bottom - 60, g.x + 1400, bottom - 10, near({22, 22, 24}, 2)),
            900 * 50 * 9 / 10);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, ImplicitVulkanLayersAreKeptOutUnlessAllowed) {
  if (gs::implicitVulkanLayers().empty()) GTEST_SKIP() << "no implicit layers on this machine";
  startAndSettle({}, {{"VESK_ALLOW_VULKAN_LAYERS", "1"}});
  EXPECT_NE(logText().find("Vulkan layer allowed: "), std::string::npos);
  EXPECT_EQ(logText().find("Vulkan layer kept out: "), std::string::npos);
  EXPECT_EQ(close(), 0);
  startAndSettle({}, {{"VESK_ALLOW_VULKAN_LAYERS", "0"}});
  EXPECT_NE(logText().find("Vulkan layer kept out: "), std::string::npos);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, APathThatDoesNotExistIsReported) {
  const std::string missing = (dir_ / "gone.mp4").string();
  startAndSettle({missing});
  ASSERT_TRUE(waitForLog("No such file or folder:\n" + missing, 10s)) << logText();
  const Geometry g = geometry();
  {
    Shot shot(dir_ / "error.png");  // the popup's background in the middle of the window
    EXPECT_GT(shot.count(g.x + 700, g.y + 440, g.x + 740, g.y + 460, near({43, 43, 46}, 4)), 200);
  }
  keys({"Return"});
  settle();
  {
    Shot shot(dir_ / "confirmed.png");
    EXPECT_LT(shot.count(g.x + 700, g.y + 440, g.x + 740, g.y + 460, near({43, 43, 46}, 4)), 100);
  }
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, StartUpFailureGivesTheNoticeAndExitCode1) {
  start({}, {{"VK_ICD_FILENAMES", (dir_ / "no_driver.json").string()}});
  const std::optional<int> status = program_->wait(60s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string log = logText();
  const std::size_t failure = log.find("error: Could not start: ");
  ASSERT_NE(failure, std::string::npos) << log;
  EXPECT_EQ(log.find("Ready"), std::string::npos);
  EXPECT_NE(log.find("warning: Could not list Vulkan devices: "), std::string::npos);
  const std::string reason = log.substr(failure + 24, log.find('\n', failure) - failure - 24);
  const auto runs = zenityRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"--error", "--no-markup", "--title=Quillane",
                                               "--text=Quillane could not start:\n\n" + reason}));

  // Without zenity the notice goes to standard error (a PATH where no zenity is installed).
  fs::create_directories(dir_ / "nobin");
  start({}, {{"VK_ICD_FILENAMES", (dir_ / "no_driver.json").string()},
             {"PATH", (dir_ / "nobin").string()}},
        false);
  ASSERT_TRUE(program_->wait(60s));
  EXPECT_NE(readFile(dir_ / "out.txt").find("Quillane: Quillane could not start:\n\n" + reason),
            std::string::npos);
}

TEST_F(WindowProgram, ACrashLeavesAReportAndTheNextStartSaysSoOnce) {
  start({}, {{"VESK_TEST_CRASH", "1"}});
  const std::optional<int> status = program_->wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_NE(logText().find("Crashing on purpose (VESK_TEST_CRASH)"), std::string::npos);
  const fs::path crashes = dir_ / "config" / "Quillane" / "crashes";
  int reports = 0;
  for (const auto& entry : fs::directory_iterator(crashes))
    reports += entry.path().extension() == ".txt" ? 1 : 0;
  EXPECT_EQ(reports, 1);

  const std::string notice = "Quillane closed unexpectedly last time.";
  startAndSettle();
  EXPECT_NE(logText().find(notice), std::string::npos);
  EXPECT_NE(logText().find(crashes.string()), std::string::npos);
  EXPECT_EQ(close(), 0);
  startAndSettle();
  EXPECT_EQ(logText().find(notice), std::string::npos);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, WidgetGalleryShowsTheKitsColours) {
  startAndSettle({}, {{"VESK_TEST_WIDGETS", "1"}});
  Shot shot(dir_ / "widgets.png");
  const Geometry g = geometry();
  const int x0 = g.x + 20, y0 = g.y + 60, x1 = x0 + 760, y1 = y0 + 820;
  struct Swatch {
    const char* what;
    Rgb colour;
    int least;
  };
  for (const Swatch& s : {Swatch{"primary blue (buttons, active badge, toggle)", kBlue, 600},
                          Swatch{"done green", {48, 209, 89}, 150},
                          Swatch{"failure red", {255, 69, 59}, 150},
                          Swatch{"warning orange", {255, 158, 10}, 5},
                          Swatch{"card window background", {30, 30, 31}, 3000}}) {
    SCOPED_TRACE(s.what);
    EXPECT_GT(shot.count(x0, y0, x1, y1, near(s.colour, 4)), s.least);
  }
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, CommandWordsRunTheCommandLineWithoutAWindow) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"version"}, {"help"}, {"mcp"}}) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> window{buildDir() + "/bin/Quillane"};
    std::vector<std::string> console{buildDir() + "/bin/QuillaneCLI"};
    window.insert(window.end(), words.begin(), words.end());
    console.insert(console.end(), words.begin(), words.end());
    const auto env = environment({{"DISPLAY", ""}});
    Process a(window, env, dir_ / "window.txt");
    Process b(console, env, dir_ / "console.txt");
    const auto codeA = a.wait(30s), codeB = b.wait(30s);
    ASSERT_TRUE(codeA && codeB);
    EXPECT_EQ(*codeA, *codeB);
    EXPECT_EQ(readFile(dir_ / "window.txt"), readFile(dir_ / "console.txt"));
    EXPECT_FALSE(fs::exists(logPath()));  // no window start
  }
}


TEST_F(WindowProgram, TheFramesViewShowsTheGridExcludesAndPreviews) {
  Project project = makeProject("yard");
  writeFrames(project, 240);
  // A camera solve made with no frame excluded.
  project.solveExcludedFrames = std::vector<std::string>{};
  project.save();
  const fs::path model = fs::path(project.datasetReady()) / "sparse" / "0";
  fs::create_directories(model);
  std::ofstream(model / "cameras.txt") << "1 PINHOLE 96 64 50 50 48 32\n";
  std::ofstream(model / "images.txt") << "1 1 0 0 0 0 0 0 1 f1.jpg\n\n";
  // A mask folder that is not empty brings the Masks switch with its pink swatch.
  fs::create_directories(fs::path(project.folder) / "masks" / "frames");
  std::ofstream(fs::path(project.folder) / "masks" / "frames" / "unused.png") << "x";
  // Records how the folder was shown.
  std::ofstream opener(dir_ / "bin" / "xdg-open");
  opener << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << dir_.string() << "/opened.txt\"\n";
  opener.close();
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project yard")) << logText();
  const Geometry g = geometry();
  fs::create_directories(buildDir() + "/screenshots");
  const std::string file = buildDir() + "/screenshots/frames.png";
  const int left = g.x + 420, top = g.y + 80, right = g.x + g.width - 20, bottom = g.y + 600;
  // With a solve on disk the viewer opens on the sparse cloud; Frames, left of Sparse in the
  // mode pill at the top right, opens the grid.
  std::this_thread::sleep_for(3000ms);
  click(g.x + 1330, g.y + 68);
  // Every cell in view gets its thumbnail: red first, grey after it.
  bool filled = false;
  for (int tries = 0; tries < 60 && !filled; ++tries) {
    Shot shot(file);
    filled = shot.count(left, top, right, bottom, greyish) > 200000 &&
             shot.count(left, top, right, bottom, reddish) > 5000;
    if (!filled) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(filled);
  Shot grid(file);
  const Box red = boxOf(grid, left, top, right, bottom, reddish);
  ASSERT_GT(red.width(), 100);
  EXPECT_NEAR(red.width() / double(red.height()), 1.5, 0.1);  // cells are 3:2
  const Box grey = boxOf(grid, red.x1 + 1, red.y0, red.x1 + 400, red.y1, greyish);
  ASSERT_GT(grey.width(), 100);
  const int pitch = grey.x0 - red.x0;

  // The header's text reaches this far right: "240 frames", then the filters and notices.
  auto headerEnd = [&](const std::string& name) {
    Shot shot(buildDir() + "/screenshots/" + name);
    // Short of the mode switch at the header's right end.
    return boxOf(shot, left, g.y + 50, right - 200, g.y + 75, [](Rgb p) { return p.r > 120; }).x1;
  };
  const int bare = headerEnd("header_bare.png");
  {
    Shot shot(buildDir() + "/screenshots/header_bare.png");
    EXPECT_GT(shot.count(left, g.y + 50, right, g.y + 75, near({255, 40, 110}, 10)), 40);
  }

  // The round toggles of the tenth and then the second frame: excluded in natural order.
  auto toggle = [&](int index) {
    const int columns = (right - red.x0) / pitch;
    const int x = red.x1 + (index % columns) * pitch - 12,
              y = red.y0 + (index / columns) * ((pitch - 6) * 2 / 3 + 6) + 12;
    tool({"xdotool", "mousemove", std::to_string(x - 30), std::to_string(y + 30)});
    std::this_thread::sleep_for(300ms);
    click(x, y);
    std::this_thread::sleep_for(500ms);
  };
  auto excluded = [&] {
    return nlohmann::json::parse(readFile(fs::path(project.folder) / "project.json"))
        .value("excludedFrames", nlohmann::json::array());
  };
  toggle(9);
  toggle(1);
  EXPECT_EQ(excluded(), (nlohmann::json{"f2.jpg", "f10.jpg"}));
  // "2 Excluded" and "Solve cameras again to apply" follow the count.
  EXPECT_GT(headerEnd("header_excluded.png"), bare + 200);
  toggle(1);  // includes it again
  EXPECT_EQ(excluded(), (nlohmann::json{"f10.jpg"}));

  // A click on the red cell opens it large; Left wraps to the last (blue) frame.
  click((red.x0 + red.x1) / 2, (red.y0 + red.y1) / 2 + 10);
  std::this_thread::sleep_for(1500ms);
  const int cx = g.x + g.width / 2, cy = g.y + g.height / 2;
  auto centreCount = [&](const std::function<bool(Rgb)>& test, const std::string& name) {
    Shot shot(buildDir() + "/screenshots/" + name);
    return shot.count(cx - 200, cy - 150, cx + 200, cy + 150, test);
  };
  EXPECT_GT(centreCount(reddish, "preview_first.png"), 400 * 300 * 9 / 10);
  keys({"Left"});
  std::this_thread::sleep_for(1000ms);
  EXPECT_GT(centreCount(blueish, "preview_last.png"), 400 * 300 * 9 / 10);
  keys({"Right"});
  std::this_thread::sleep_for(1000ms);
  EXPECT_GT(centreCount(reddish, "preview_again.png"), 400 * 300 * 9 / 10);
  keys({"e"});
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(excluded().empty());
  EXPECT_EQ(excluded().front(), "f1.jpg");
  // "Show in folder" (left of Close in the footer) hands xdg-open the absolute frames folder.
  click(cx + 449, cy + 353);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(readFile(dir_ / "opened.txt"),
            "1\n" + (fs::path(project.folder) / "frames").string() + "\n");
  keys({"Escape"});
  std::this_thread::sleep_for(1000ms);
  EXPECT_LT(centreCount(reddish, "preview_closed.png"), 400 * 300 / 4);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, LiveExtractionWaitsForTheFirstFramesThenShowsThem) {
  const std::string clip = (dir_ / "clip.mp4").string();
  // Large enough that extraction lasts a few seconds on a loaded machine.
  tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=3840x2160:rate=5",
        "-t", "60", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
  ASSERT_TRUE(fs::exists(clip));
  Project project = makeProject("clip");
  project.inputs = {{clip, InputKind::Video}};
  project.save();
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project clip")) << logText();
  settle();
  const Geometry g = geometry();
  click(g.x + g.width - 14 - 40, g.y + 23);  // Run All
  const int left = g.x + 420, right = g.x + g.width - 20;
  const Rgb kLiveDot{48, 209, 89}, kWaitIcon{107, 107, 115};
  bool waited = false, shown = false;
  // The grid first shows the waiting icon with the green live dot, then extracted frames.
  for (int tries = 0; tries < 120 && !shown; ++tries) {
    Shot shot(dir_ / "live.png");
    const bool live = shot.count(left - 30, g.y + 50, left + 20, g.y + 75, near(kLiveDot, 20)) > 5;
    if (live && shot.count(left, g.y + 200, right, g.y + 500, near(kWaitIcon, 6)) > 50)
      waited = true;
    const int colourful = shot.count(left, g.y + 80, right, g.y + 600, [](Rgb p) {
      return std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 120;
    });
    if (live && colourful > 20000) {
      shown = true;
      fs::create_directories(buildDir() + "/screenshots");
      fs::copy_file(dir_ / "live.png", buildDir() + "/screenshots/live.png",
                    fs::copy_options::overwrite_existing);
    }
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(waited);
  EXPECT_TRUE(shown);
  close();
}

TEST_F(WindowProgram, UnplacedFramesAreMarkedAndNamesOutsideTheFolderAreDropped) {
  Project project = makeProject("shed");
  writeFrames(project, 12);
  // A name that climbs out of the frames folder is neither shown nor written back.
  project.excludedFrames = {"../../outside.jpg", "f3.jpg"};
  project.save();
  // The solve saw all twelve frames and placed the first ten.
  writePartialSolve(project, 12, 10);
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project shed")) << logText();
  const Geometry g = geometry();
  bool marked = false;
  for (int tries = 0; tries < 40 && !marked; ++tries) {
    Shot shot(buildDir() + "/screenshots/unplaced.png");
    // The orange outlines and badges of two cells.
    marked = shot.count(g.x + 400, g.y + 80, g.x + g.width - 20, g.y + 600,
                        near({255, 158, 10}, 12)) > 600;
    if (!marked) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(marked);
  Shot shot(dir_ / "cells.png");
  const Box red = boxOf(shot, g.x + 400, g.y + 80, g.x + g.width - 20, g.y + 600, reddish);
  // The second cell ends where its grey does, along the middle of the first row.
  const int middle = (red.y0 + red.y1) / 2;
  int end = red.x1 + 1;
  while (end < g.x + g.width && !greyish(shot.at(end, middle))) ++end;
  while (end < g.x + g.width && greyish(shot.at(end + 1, middle))) ++end;
  ASSERT_GT(end - red.x1, 50);
  const int x = end - 12, y = red.y0 + 12;  // the second cell's toggle
  tool({"xdotool", "mousemove", std::to_string(x - 30), std::to_string(y + 30)});
  std::this_thread::sleep_for(300ms);
  click(x, y);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(nlohmann::json::parse(readFile(fs::path(project.folder) / "project.json"))
                .value("excludedFrames", nlohmann::json::array()),
            (nlohmann::json{"f2.jpg", "f3.jpg"}));
  EXPECT_EQ(close(), 0);
}


// An imported project whose scene was trained and exported, graded half a stop brighter since.
Project gradedProject(const fs::path& dir) {
  Project project;
  project.name = "porch";
  project.folder = (dir / "porch_quillane").string();
  project.externalDataset = (dir / "dataset").string();  // the train card alone above the grading
  project.training.sceneExposure = 0.5;
  fs::create_directories(fs::path(project.folder) / "output");
  project.save();
  const fs::path ply = scenePlyPath(project.folder);
  writeSlab(ply);
  gs::writeSplatFile(sceneSplatPath(project.folder), gs::readSplatPly(ply.string()));
  return project;
}

// The "Write to scene files" button below the grading card's drawer, found by its face.
std::optional<std::pair<int, int>> findWriteButton(const Shot& shot, const Geometry& g) {
  for (int y = g.y + 120; y < g.y + 700; y += 2) {
    const int lit = shot.count(g.x + 14, y, g.x + 150, y + 1, near({61, 61, 64}, 12));
    if (lit > 100) return std::make_pair(g.x + 70, y + 8);
  }
  return std::nullopt;
}

TEST_F(WindowProgram, WriteToSceneFilesBakesTheGradingIntoTheExports) {
  const Project project = gradedProject(dir_);
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project porch")) << logText();
  settle();
  const Geometry g = geometry();
  Shot before(dir_ / "graded.png");
  fs::create_directories(buildDir() + "/screenshots");
  fs::copy_file(dir_ / "graded.png", buildDir() + "/screenshots/grading.png",
                fs::copy_options::overwrite_existing);
  const auto button = findWriteButton(before, g);
  ASSERT_TRUE(button) << "no Write to scene files button";
  click(button->first, button->second);
  ASSERT_TRUE(waitForLog("Wrote the colour grading into the scene files", 20s)) << logText();
  settle();
  const gs::SceneLook look = gs::SceneLook::exposure(0.5);
  EXPECT_EQ(readLookJson(lookJsonPath(project.folder)), look);
  const gs::SceneLook recorded = gs::readPlyLook(scenePlyPath(project.folder));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(recorded.m[i], look.m[i], 1e-5f) << i;
  // The files carry the look now: the write area is gone.
  Shot after(dir_ / "baked.png");
  EXPECT_FALSE(findWriteButton(after, g));
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, ARunningBakeKeepsRunAllFromTraining) {
  const Project project = gradedProject(dir_);
  // The bake writes scene.ply through scene.ply.look: made a pipe, the bake lasts until the test
  // has read it, and as the test takes the pipe's name away first, the final rename fails.
  const std::string temporary = scenePlyPath(project.folder) + ".look";
  ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
  const int pipe = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(pipe, 0);
  ::fcntl(pipe, F_SETFL, 0);
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project porch")) << logText();
  settle();
  const Geometry g = geometry();
  Shot shot(dir_ / "graded.png");
  const auto button = findWriteButton(shot, g);
  ASSERT_TRUE(button) << "no Write to scene files button";
  click(button->first, button->second);
  settle();
  const auto runAll = [&] { click(g.x + g.width - 14 - 40, g.y + 23); };
  runAll();  // the bake is still writing scene.ply
  settle();
  EXPECT_EQ(logText().find("Train Gaussians"), std::string::npos) << logText();
  fs::remove(temporary);
  std::size_t got = 0;
  for (char buffer[65536];;) {
    const ssize_t n = ::read(pipe, buffer, sizeof buffer);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 || got > 0) break;  // 0 before the first bytes: the writer is not there yet
  }
  ::close(pipe);
  EXPECT_GT(got, 3000u * 4u);
  ASSERT_TRUE(waitForLog("Could not write the colour grading: ", 20s)) << logText();
  // Nothing was replaced: the scene keeps its look, and look.json was not written.
  EXPECT_TRUE(gs::SceneLook::isIdentity(gs::readPlyLook(scenePlyPath(project.folder))));
  EXPECT_FALSE(fs::exists(lookJsonPath(project.folder)));
  settle();
  runAll();  // free again: the run starts (and fails at once on the missing dataset)
  EXPECT_TRUE(waitForLog("Train Gaussians", 20s)) << logText();
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, TheBatchWindowEditsAQueueAndBuildsIt) {
  SyntheticDatasetOptions options;
  options.views = 8, options.width = 64, options.height = 48, options.splats = 500;
  options.sparsePoints = 200;
  const fs::path dataset = dir_ / "bench";
  writeSyntheticDataset(makeSyntheticDataset(options), dataset.string(), options.sparsePoints);
  const fs::path builds = dir_ / "builds";
  {
    // A saved batch of one reconstruction, trained briefly.
    BatchQueue saved;
    saved.folder = builds.string();
    saved.add({dataset.string()}, Preferences{});
    ASSERT_EQ(saved.items.size(), 1u);
    saved.items[0].training.iterations = 100;
    saved.write();
  }
  const fs::path clip = dir_ / "clip.mp4";
  std::ofstream(clip) << "not really a video";
  answerZenity(0, builds.string(), 1);  // Load Saved Batch...
  answerZenity(0, "", 2);               // Add Captures...: Open File
  answerZenity(0, clip.string(), 3);    // and the clip in the file chooser
  startAndSettle();
  const Geometry g = geometry();
  click(g.x + 250 + 3 * 238 + 113, g.y + 46 + 415 + 65);  // Batch
  settle();
  click(g.x + 702, g.y + 488);  // Load Saved Batch... in the chooser
  settle();
  // The editor, 900 × 640 in the middle of the window; its rows are 47 apart.
  const int left = g.x + 270, top = g.y + 130;
  click(left + 82, top + 626);  // Add Captures...
  settle();
  click(left + 190, top + 159);  // the new row: its settings show
  settle();
  {
    Shot shot(dir_ / "added.png");
    EXPECT_GT(shot.count(left + 370, top + 82, left + 620, top + 102, whiteish), 40);  // its title
    // The FRAMES and SPARSE RECONSTRUCTION cards, headed in their accents.
    for (const Rgb accent : {Rgb{64, 199, 224}, Rgb{94, 92, 230}})
      EXPECT_GT(shot.count(left + 360, top + 80, left + 880, top + 580, near(accent, 30)), 20);
  }
  click(left + 314, top + 160);  // its remove button
  settle();
  {
    Shot shot(dir_ / "removed.png");
    EXPECT_LT(shot.count(left + 60, top + 140, left + 300, top + 170, whiteish), 5);
    EXPECT_GT(shot.count(left + 60, top + 85, left + 300, top + 105, whiteish), 20);  // bench stays
  }
  click(left + 831, top + 626);  // Start
  bool stopShown = false;
  const auto end = std::chrono::steady_clock::now() + 240s;
  while (logText().find("Batch finished") == std::string::npos &&
         std::chrono::steady_clock::now() < end && program_->running()) {
    Shot shot(dir_ / "running.png");
    // While it builds: "Stop" in red where Start was, and the row in the running blue.
    stopShown |= shot.count(left + 800, top + 615, left + 870, top + 640, near({255, 69, 59}, 40)) > 20 &&
                 shot.count(left + 40, top + 95, left + 70, top + 130, near(kBlue, 60)) > 5;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(waitForLog("Batch finished: 1 project - 1 built", 5s)) << logText();
  EXPECT_TRUE(stopShown);
  settle();
  {
    Shot shot(dir_ / "built.png");
    // The done mark, a green disc, and Re-run All beside Start again.
    EXPECT_GT(shot.count(left + 40, top + 100, left + 72, top + 125, near({48, 209, 89}, 30)), 40);
  }
  const nlohmann::json saved = nlohmann::json::parse(readFile(builds / "batch.json"));
  ASSERT_EQ(saved["items"].size(), 1u);
  EXPECT_EQ(saved["items"][0]["state"], "finished");
  EXPECT_NE(saved["items"][0]["note"].get<std::string>().find(" splats"), std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(saved["items"][0]["projectRoot"].get<std::string>()) / "output" /
                         "scene.ply"));
  const auto runs = zenityRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0][2], "--title=Choose the folder a batch was saved to");
  const std::string title =
      "--title=Add a capture — open one video, or Use This Folder for a folder of media "
      "(subfolders included) or of COLMAP data";
  EXPECT_EQ(runs[1][0], "--question");
  EXPECT_EQ(runs[1][2], title);
  ASSERT_GE(runs[2].size(), 4u);
  EXPECT_EQ(runs[2][1], title);
  EXPECT_EQ(runs[2][3].rfind("--file-filter=Videos, images and lidar scans | *.mp4 *.mov", 0), 0u);
  click(left + 836, top + 40);  // Done
  settle();
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, AFolderWithoutABatchIsRefusedAndTheEditorStaysClosed) {
  fs::create_directories(dir_ / "empty");
  answerZenity(0, (dir_ / "empty").string());
  startAndSettle();
  const Geometry g = geometry();
  click(g.x + 250 + 3 * 238 + 113, g.y + 46 + 415 + 65);  // Batch
  settle();
  click(g.x + 702, g.y + 488);  // Load Saved Batch...
  ASSERT_TRUE(waitForLog("error: No batch.json in " + (dir_ / "empty").string(), 10s)) << logText();
  settle();
  Shot shot(dir_ / "refused.png");
  // The error popup alone: the editor's Start button (blue) is nowhere.
  EXPECT_EQ(shot.count(g.x + 1090, g.y + 745, g.x + 1160, g.y + 770, near(kBlue, 20)), 0);
  EXPECT_GT(shot.count(g.x + 560, g.y + 380, g.x + 880, g.y + 520, near({43, 43, 46}, 4)), 3000);
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, ResetTakesTheGradingBackAndStoresIt) {
  const Project project = gradedProject(dir_);
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project porch")) << logText();
  settle();
  const Geometry g = geometry();
  // The "Colour Grading" drawer sits just above the write button.
  const auto button = findWriteButton(Shot(dir_ / "graded.png"), g);
  ASSERT_TRUE(button) << "no Write to scene files button";
  const int drawer = button->second - 30;
  click(g.x + 75, drawer);
  settle();
  const fs::path file = fs::path(project.folder) / "project.json";
  // Temperature's slider dragged to the right: warmer, stored at once.
  tool({"xdotool", "mousemove", std::to_string(g.x + 288), std::to_string(drawer + 59)});
  tool({"xdotool", "mousedown", "1"});
  std::this_thread::sleep_for(200ms);
  tool({"xdotool", "mousemove", std::to_string(g.x + 320), std::to_string(drawer + 59)});
  std::this_thread::sleep_for(200ms);
  tool({"xdotool", "mouseup", "1"});
  settle();
  nlohmann::json saved = nlohmann::json::parse(readFile(file));
  EXPECT_GT(saved["training"]["sceneTemperature"].get<double>(), 10);
  EXPECT_EQ(saved["training"]["sceneExposure"], 0.5);
  click(g.x + 44, drawer + 193);  // Reset
  settle();
  saved = nlohmann::json::parse(readFile(file));
  for (const char* key : {"sceneExposure", "sceneTemperature", "sceneTint", "sceneContrast",
                          "sceneSaturation"})
    EXPECT_EQ(saved["training"][key], 0) << key;
  // Back to the look the files have: nothing to write.
  Shot shot(dir_ / "reset.png");
  EXPECT_FALSE(findWriteButton(shot, g));
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
