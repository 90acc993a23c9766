// What the window shows belongs to the open project: its scores, its view mode and field of
// view, the Frames view's way back to the scene, and what a scene opened on its own says about
// itself.
#include "tests/app/window_program.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

class OpenProjects : public WindowProgram {
 protected:
  // A click held as a person holds it: a press and release within one slow frame (the viewer
  // drawing a scene on the CPU's Vulkan) would be lost.
  void press(int x, int y) {
    tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(200ms);
    tool({"xdotool", "mousedown", "1"});
    std::this_thread::sleep_for(400ms);
    tool({"xdotool", "mouseup", "1"});
  }
  // A project of six frames (red first, blue last) and a trained scene.
  Project framesAndScene(const std::string& name) {
    Project project = makeProject(name);
    writeFrames(project, 6);
    fs::create_directories(fs::path(project.folder) / "output");
    writeSlab(fs::path(project.folder) / "output" / "scene.ply");
    return project;
  }
  // Home, then Open Existing Project answered with the folder.
  void openFromHome(const Project& project) {
    const Geometry g = geometry();
    // Home stands left of the blue Run All at the top bar's right end.
    const std::optional<Shot> bar = shotWhen([&](const Shot& s) {
      return s.count(g.x + 1200, g.y + 5, g.x + 1440, g.y + 40, near(kBlue, 20)) > 100;
    });
    ASSERT_TRUE(bar);
    const Box runAll = boxOf(*bar, g.x + 1200, g.y + 5, g.x + 1440, g.y + 40, near(kBlue, 20));
    press(runAll.x0 - 10 - 30, g.y + 23);
    answerZenity(0, project.folder);
    ASSERT_TRUE(shotWhen([&](const Shot& s) {  // the home screen: no Run All
      return s.count(g.x + 1200, g.y + 5, g.x + 1440, g.y + 40, near(kBlue, 20)) < 10;
    }));
    press(g.x + 250 + 238 + 113, g.y + 46 + 415 + 65);  // Open Existing Project
    ASSERT_TRUE(waitForLog("Opened project " + project.name)) << logText();
  }
  // The current mode's blue button at the top right: the scene's pill (Splat, rightmost) or
  // the Frames header's switch (Frames, left of Splat) at the same height.
  Box current(const Shot& s) const {
    return boxOf(s, g_.x + 1100, g_.y + 50, g_.x + 1440, g_.y + 80, near(kBlue, 20));
  }
  bool framesShown(const Shot& s) const;
  bool sceneShown(const Shot& s) const { return !framesShown(s) && current(s).x1 > g_.x + 1400; }
  // Frames, left of Splat in the scene's pill.
  void openFrames() {
    const std::optional<Shot> shot = shotWhen([&](const Shot& s) { return sceneShown(s); });
    ASSERT_TRUE(shot);
    const Box splat = current(*shot);
    press(splat.x0 - 35, (splat.y0 + splat.y1) / 2);
  }
  // The top of the output card's olive stripe; far below the window when there is none.
  int outputTop(const Shot& s) const {
    return boxOf(s, g_.x + 13, g_.y + 50, g_.x + 14, g_.y + 876, near({81, 86, 46}, 10)).y0;
  }
  // Pixels of the score strip (PSNR, SSIM, Gaussians) under the output card's heading.
  int scoreStrip(const Shot& s) const {
    const int top = outputTop(s);
    return s.count(g_.x + 30, top + 28, g_.x + 370, top + 58, near({41, 41, 42}, 3));
  }
  Geometry g_;
};

// The viewport of a 1440 × 900 window with the console shown.
constexpr int kLeft = 420, kTop = 80, kRight = 1420, kBottom = 600;

bool OpenProjects::framesShown(const Shot& s) const {  // the red first frame's thumbnail
  return s.count(g_.x + kLeft, g_.y + kTop, g_.x + kRight, g_.y + kBottom, reddish) > 2000;
}

TEST_F(OpenProjects, TheFramesViewSwitchesBackFromItsHeaderAndBringsTheConsoleBack) {
  const Project project = framesAndScene("yard");
  start({project.folder});
  ASSERT_TRUE(waitForLog("Loaded 3000 splats from")) << logText();
  g_ = geometry();
  const Geometry& g = g_;
  openFrames();
  // The grid, with the switch at the header's right end: Frames in blue, Splat after it.
  const std::optional<Shot> shot = shotWhen([&](const Shot& s) {
    return framesShown(s) && current(s).width() > 20 && current(s).x1 < g.x + 1400;
  });
  ASSERT_TRUE(shot) << "no mode switch in the frames header";
  EXPECT_GT(current(*shot).x1, g.x + 1300);  // at the right end, not in the middle
  press(current(*shot).x1 + 30, (current(*shot).y0 + current(*shot).y1) / 2);  // Splat
  EXPECT_TRUE(shotWhen([&](const Shot& s) { return sceneShown(s); })) << "Splat did not act";

  // Back in the Frames view with the console hidden, its chip brings the console back.
  openFrames();
  ASSERT_TRUE(shotWhen([&](const Shot& s) { return framesShown(s); }));
  const int bottom = g.y + 900 - 24;
  const auto consoleText = [&](const Shot& s) {
    return s.count(g.x + kLeft, bottom - 150, g.x + 1400, bottom - 4, whiteish);
  };
  press(g.x + 404 + 10 + 8, bottom - 200 + 13);  // the chevron that hides the console
  ASSERT_TRUE(shotWhen([&](const Shot& s) { return consoleText(s) < 10; }));
  press(g.x + 404 + 10 + 40, bottom - 10 - 12);  // the console chip at the bottom left
  EXPECT_TRUE(shotWhen([&](const Shot& s) { return consoleText(s) > 80; }))
      << "the hidden console could not be brought back";
  EXPECT_EQ(close(), 0);
}

// Left in the Frames view, the next project still opens on its own choice: its scene.
TEST_F(OpenProjects, TheNextProjectOpensOnItsOwnViewMode) {
  const Project first = framesAndScene("yard"), second = framesAndScene("barn");
  start({first.folder});
  ASSERT_TRUE(waitForLog("Loaded 3000 splats from")) << logText();
  g_ = geometry();
  openFrames();
  ASSERT_TRUE(shotWhen([&](const Shot& s) { return framesShown(s); }));
  openFromHome(second);
  ASSERT_TRUE(waitForLog("Loaded 3000 splats from " + second.folder)) << logText();
  EXPECT_TRUE(shotWhen([&](const Shot& s) { return sceneShown(s); })) << "the Frames view carried over";
  EXPECT_EQ(close(), 0);
}

// The output card's score strip, read from the project's report; none for a project whose
// last run held no views out.
TEST_F(OpenProjects, TheOutputCardShowsTheScoresOfTheOpenProjectsLastRun) {
  struct Case {
    std::string name, report;
    bool scores;
  };
  const std::string head = "==== 2026-01-01 10:00:00  p\nresult      Done\nsplats      3000\n";
  const Case cases[] = {
      {"hall", head + "held-out    PSNR 20.91 dB, SSIM 0.73, L1 0.04 over 2 views\n\n", true},
      {"barn", head + "held-out    PSNR 20.91 dB, SSIM 0.73, L1 0.04 over 2 views\n\n" + head + "\n",
       false}};
  std::vector<Project> projects;
  for (const Case& c : cases) {
    projects.push_back(framesAndScene(c.name));
    std::ofstream(fs::path(projects.back().folder) / "output" / "training.log") << c.report;
  }
  for (std::size_t i = 0; i < projects.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (i == 0) {
      start({projects[0].folder});
      ASSERT_TRUE(waitForLog("Opened project hall")) << logText();
      g_ = geometry();
    } else {
      openFromHome(projects[i]);
    }
    const Geometry& g = g_;
    const std::optional<Shot> shot = shotWhen([&](const Shot& s) {
      return outputTop(s) < g.y + 876 && (!cases[i].scores || scoreStrip(s) > 6000);
    });
    ASSERT_TRUE(shot);
    if (!cases[i].scores) {
      EXPECT_LT(scoreStrip(*shot), 1000);
    }
  }
  EXPECT_EQ(close(), 0);
}

// After a run the viewer holds the training scene; a mesh exported then replaces it.
TEST_F(OpenProjects, AMeshExportedAfterARunIsShown) {
  writeBench();
  Project project = makeProject("hall");
  project.inputs.clear();
  project.externalDataset = (dir_ / "bench").string();
  project.training.iterations = 60;
  project.save();
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project hall")) << logText();
  g_ = geometry();
  ASSERT_TRUE(shotWhen([&](const Shot& s) {  // the train card's Train, in its place
    return s.count(g_.x + 60, g_.y + 120, g_.x + 380, g_.y + 160, whiteish) > 50;
  }));
  press(g_.x + 350, g_.y + 141);
  ASSERT_TRUE(waitForLog("Wrote checkpoint.vesk", 300s)) << logText();
  // The output card's rows, 27 px apart from 34 below its top, one per file; the Export row
  // below them.
  const auto files = [&] {  // the run writes them one after another
    int count = 0;
    for (const char* name : {"scene.ply", "scene.splat", "scene.glb", "collider.obj",
                             "checkpoint.vesk", "training.log"})
      count += fs::exists(fs::path(project.folder) / "output" / name) ? 1 : 0;
    return count;
  };
  int exportRow = 0;
  const auto light = [](Rgb p) { return p.r > 180 && p.g > 180 && p.b > 180; };  // button text
  // Mesh collider, pressed again while the end of the run still keeps it disabled; its menu
  // opens below the pointer. The row moves down as the end of the run writes its files (slowly
  // on a busy machine), so it is found again before each press.
  const std::size_t before = logText().size();
  bool menu = false;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!menu && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(shotWhen([&](const Shot& s) {  // the Export row's buttons, once the run is over
      exportRow = outputTop(s) + 34 + 27 * files() + 4;
      return s.count(g_.x + 100, exportRow - 8, g_.x + 330, exportRow + 8, light) > 20;
    }, 120s));
    press(g_.x + 120, exportRow);
    menu = shotWhen([&](const Shot& s) {
      return s.count(g_.x + 130, exportRow + 25, g_.x + 300, exportRow + 50, light) > 20;
    }, 3s).has_value();
  }
  ASSERT_TRUE(menu);
  press(g_.x + 160, exportRow + 38);  // Low detail
  ASSERT_TRUE(waitForLog("Wrote collider.obj", 300s)) << logText().substr(before);
  EXPECT_TRUE(waitForLog("Showing collider.obj: ")) << logText().substr(before);
  EXPECT_EQ(close(), 0);
}

// A scene opened on its own says how many splats it holds.
TEST_F(OpenProjects, ASceneOpenedForViewingCountsItsSplats) {
  const fs::path scene = dir_ / "slab.ply";
  writeSlab(scene);
  start({scene.string()});
  ASSERT_TRUE(waitForLog("Loaded 3000 splats from")) << logText();
  const Geometry g = geometry();
  // "3,000 splats · opened for viewing" in grey under the file's name, wider than the old
  // "Opened for viewing".
  const auto grey = near({158, 158, 166}, 30);
  EXPECT_TRUE(shotWhen([&](const Shot& s) {
    return boxOf(s, g.x + 20, g.y + 60, g.x + 390, g.y + 130, grey).width() > 150;
  }));
  EXPECT_EQ(close(), 0);
}

// A field of view narrowed in one project is not the next project's: it opens on its capture lens.
TEST_F(OpenProjects, TheNextProjectOpensOnTheCaptureLens) {
  const Project first = framesAndScene("yard"), second = framesAndScene("barn");
  start({first.folder});
  ASSERT_TRUE(waitForLog("Loaded 3000 splats from")) << logText();
  g_ = geometry();
  const Geometry& g = g_;
  // The scene away from the chips: the same slab in both projects, framed alike.
  const int x0 = g.x + 620, y0 = g.y + 100, x1 = g.x + 1300, y1 = g.y + 480;
  settle(10);
  const Shot lens(dir_ / "lens.png");
  press(g.x + kLeft + 40, g.y + 900 - 24 - 200 - 30);  // the Camera chip opens
  ASSERT_TRUE(shotWhen([&](const Shot& s) {             // onto its field of view slider
    return s.count(g.x + 430, g.y + 560, g.x + 600, g.y + 575, near({200, 200, 200}, 55)) > 20;
  }));
  drag(g.x + 479, g.y + 567, -80, 0);  // its knob to the narrowest
  ASSERT_TRUE(shotWhen([&](const Shot& s) { return changed(s, lens, x0, y0, x1, y1) > 20000; }))
      << "the field of view did not narrow";
  openFromHome(second);
  ASSERT_TRUE(waitForLog("Loaded 3000 splats from " + second.folder)) << logText();
  EXPECT_TRUE(shotWhen([&](const Shot& s) { return changed(s, lens, x0, y0, x1, y1) < 2000; }))
      << "the narrowed field of view carried over";
  EXPECT_EQ(close(), 0);
}

// The viewport's image count is the shown solve's (here Speedmap's), not that of the dataset's
// model, which the stage cards' own reads of the folder come across too.
TEST_F(OpenProjects, TheImageCountFollowsTheShownSolve) {
  Project project = framesAndScene("yard");
  project.sparse.solver = SolverKind::Speedmap;
  project.save();
  writeCircleModel(fs::path(project.folder) / "colmap" / "speedmap" / "sparse");
  const fs::path empty = fs::path(datasetDir(project.folder)) / "sparse" / "0";
  fs::create_directories(empty);
  std::ofstream(empty / "cameras.txt") << "1 PINHOLE 640 480 500 500 320 240\n";
  std::ofstream(empty / "images.txt") << "# none\n";
  std::ofstream(empty / "points3D.txt") << "# none\n";
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project yard")) << logText();
  g_ = geometry();
  const Geometry& g = g_;
  // The Sparse button, lit blue in the middle of the pill, is there while it counts images.
  const auto sparseShown = [&](const Shot& s) {
    return current(s).width() > 20 && current(s).x1 < g.x + 1400;
  };
  ASSERT_TRUE(shotWhen(sparseShown)) << "the Speedmap solve is not shown";
  // A training report written now shows its scores from a later read of the folder.
  std::ofstream(fs::path(project.folder) / "output" / "training.log")
      << "==== 2026-01-01 10:00:00  p\nresult      Done\nsplats      3000\n"
         "held-out    PSNR 20.91 dB, SSIM 0.73, L1 0.04 over 2 views\n\n";
  const std::optional<Shot> read = shotWhen([&](const Shot& s) {
    return outputTop(s) < g.y + 876 && scoreStrip(s) > 6000;
  });
  ASSERT_TRUE(read) << "the folder was not read again";
  EXPECT_TRUE(sparseShown(*read)) << "the dataset's empty model took the image count";
  EXPECT_EQ(close(), 0);
}

// The scores of a run made in the window stay with its project: the next one opened from Home
// shows none of them.
TEST_F(OpenProjects, TheScoresOfARunJustMadeStayWithItsProject) {
  writeBench();
  Project hall = makeProject("hall");
  hall.inputs.clear();
  hall.externalDataset = (dir_ / "bench").string();
  hall.training.iterations = 60;
  hall.training.evalMode = true;
  hall.training.testEvery = 4;
  hall.save();
  const Project barn = framesAndScene("barn");  // a scene with no report: no scores
  start({hall.folder});
  ASSERT_TRUE(waitForLog("Opened project hall")) << logText();
  g_ = geometry();
  const Geometry& g = g_;
  ASSERT_TRUE(shotWhen([&](const Shot& s) {  // the train card's Train, in its place
    return s.count(g.x + 60, g.y + 120, g.x + 380, g.y + 160, whiteish) > 50;
  }));
  press(g.x + 350, g.y + 141);
  ASSERT_TRUE(waitForLog("Held-out views (2): PSNR ", 300s)) << logText();
  // The run's own scores, and Home back in the top bar once its files are written.
  ASSERT_TRUE(shotWhen([&](const Shot& s) { return outputTop(s) < g.y + 876 && scoreStrip(s) > 6000; }, 300s));
  ASSERT_TRUE(waitForLog("Wrote checkpoint.vesk", 300s)) << logText();
  openFromHome(barn);
  const std::optional<Shot> shot = shotWhen([&](const Shot& s) { return outputTop(s) < g.y + 876; });
  ASSERT_TRUE(shot) << "the next project's output card";
  // The card is drawn before its folder is read back: a later frame must still have no strip.
  settle(60);
  EXPECT_LT(scoreStrip(*shot), 1000) << "the last run's scores came along";
  EXPECT_LT(scoreStrip(Shot(dir_ / "later.png")), 1000) << "the last run's scores came along";
  EXPECT_EQ(close(), 0);
}

// Solving again after leaving out a frame the solve could not place: the chip of frames it could
// not place follows the new solve and goes.
TEST_F(OpenProjects, SolvingAgainWithoutTheFrameItCouldNotPlaceClearsTheChip) {
  Project project = makeProject("room");
  project.inputs = {{(dir_ / "photos").string(), InputKind::Images}};
  project.save();
  // Twelve frames of the demo room, and a thirteenth all grey that no solve can place.
  const fs::path frames = fs::path(project.folder) / "frames", clip = dir_ / "room.mp4";
  fs::create_directories(frames);
  tool({buildDir() + "/bin/vesk_demo_scene", "--clip", clip.string()});
  tool({"ffmpeg", "-loglevel", "error", "-y", "-i", clip.string(), "-frames:v", "12", "-q:v", "2",
        (frames / "room_%02d.jpg").string()});
  tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=320x240",
        "-frames:v", "1", (frames / "room_13.jpg").string()});
  ASSERT_TRUE(fs::exists(frames / "room_12.jpg") && fs::exists(frames / "room_13.jpg"));
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project room")) << logText();
  g_ = geometry();
  const Geometry& g = g_;
  // The Sparse reconstruction card's stripe in its idle shade, and its Run at the header's right end.
  const auto stripe = [&](const Shot& s) {
    return boxOf(s, g.x + 13, g.y + 50, g.x + 14, g.y + 876, near({62, 61, 130}, 10));
  };
  const auto idle = [&](const Shot& s) { return stripe(s).height() > 20; };
  const auto solve = [&] {
    const std::optional<Shot> card = shotWhen(idle);
    ASSERT_TRUE(card);
    press(g.x + 357, stripe(*card).y0 + 20);
  };
  // The chip at the viewport's bottom right, and the grey frame's cell in it.
  const int x0 = g.x + 850, x1 = g.x + 1430, y0 = g.y + 525, y1 = g.y + 635;
  const auto grey = [&](const Shot& s) { return s.count(x0, y0, x1, y1, greyish); };
  // Its title, "1 images not placed" in white (an excluded cell is drawn dimmed: the title tells).
  const auto title = [&](const Shot& s) {
    return s.count(g.x + 880, g.y + 535, g.x + 1160, g.y + 551, whiteish);
  };
  solve();
  // The solve's closing count: every frame of the room is placed, the grey one not (another
  // count fails here at once, not at the end of a wait).
  const auto solved = [&](std::size_t from) {
    for (int tries = 0; tries < 12000 && logText().find("Registered ", from) == std::string::npos; ++tries)
      std::this_thread::sleep_for(50ms);
    const std::string text = logText();
    const std::size_t at = text.find("Registered ", from);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  ASSERT_EQ(solved(0), "Registered 12 of 13 images") << logText();
  const std::optional<Shot> chip = shotWhen([&](const Shot& s) { return grey(s) > 3000; }, 60s);
  ASSERT_TRUE(chip) << "no chip of the grey frame after the first solve";
  const Box cell = boxOf(*chip, x0, y0 + 30, x1, y1, greyish);  // below the chip's title line
  press((cell.x0 + cell.x1) / 2, (cell.y0 + cell.y1) / 2);  // its preview
  const int cx = g.x + g.width / 2, cy = g.y + g.height / 2;
  ASSERT_TRUE(shotWhen([&](const Shot& s) {
    return s.count(cx - 200, cy - 150, cx + 200, cy + 150, greyish) > 400 * 300 * 9 / 10;
  }));
  keys({"e", "Escape"});
  const fs::path saved = fs::path(project.folder) / "project.json";
  const auto excluded = [&] {
    return nlohmann::json::parse(readFile(saved)).value("excludedFrames", nlohmann::json::array());
  };
  for (int tries = 0; tries < 600 && excluded() != nlohmann::json{"room_13.jpg"}; ++tries)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(excluded(), (nlohmann::json{"room_13.jpg"}));
  ASSERT_TRUE(shotWhen([&](const Shot& s) { return title(s) > 150; }))
      << "excluding the frame is not solving again";
  const std::size_t before = logText().size();
  solve();
  ASSERT_EQ(solved(before), "Registered 12 of 12 images") << logText();
  // Once the card is idle again (the chip is away while it solves), the chip has gone.
  EXPECT_TRUE(shotWhen([&](const Shot& s) { return idle(s) && title(s) < 60 && grey(s) < 500; }, 120s))
      << "the chip still shows the first solve";
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
