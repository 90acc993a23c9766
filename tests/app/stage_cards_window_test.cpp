// The sidebar's cards in the running program: which cards a project shows, and the output
// card's files, View and Show in folder buttons and mesh exports.
#include "tests/app/window_program.h"

#include "files/splat_file.h"
#include "gs/train/checkpoint.h"
#include "tests/support/outside_tools.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

// The accent stripe at each card's left edge, top to bottom: the card's name, where it starts
// and how many rows of the stripe show.
struct Stripe {
  std::string card;
  int top = 0, height = 0;
};
std::vector<Stripe> cardStripes(const Shot& shot, const Geometry& g) {
  // The accents at half strength over the card's fill; a running card's at nine tenths.
  const std::pair<const char*, Rgb> accents[] = {{"input", {142, 122, 20}},
                                                 {"frames", {47, 114, 127}},
                                                 {"frames", {61, 182, 205}},
                                                 {"sparse", {62, 61, 130}},
                                                 {"train", {110, 60, 136}},
                                                 {"output", {81, 86, 46}}};
  std::vector<Stripe> stripes;
  Stripe run;
  const auto flush = [&] {
    if (run.height >= 12) stripes.push_back(run);
    run = {};
  };
  for (int y = g.y + 50; y < g.y + g.height - 24; ++y) {
    std::string name;
    for (const auto& [accent, colour] : accents)
      if (near(colour, 10)(shot.at(g.x + 13, y))) name = accent;
    if (name.empty()) continue;  // a drawer's line crosses the stripe: the same card goes on
    if (name != run.card) {
      flush();
      run = {name, y, 0};
    }
    ++run.height;
  }
  flush();
  return stripes;
}

std::vector<std::string> names(const std::vector<Stripe>& stripes) {
  std::vector<std::string> list;
  for (const Stripe& stripe : stripes) list.push_back(stripe.card);
  return list;
}

TEST_F(WindowProgram, AProjectOfFramesWithoutASolveShowsItsInputsAndTheThreeStages) {
  Project project = makeProject("yard");
  project.inputs.push_back({(dir_ / "photos").string(), InputKind::Images});
  project.save();
  const fs::path frames = fs::path(project.folder) / "frames";
  fs::create_directories(frames);
  for (int i = 0; i < 240; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04d.jpg", i);
    std::ofstream(frames / name) << "x";
  }
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project yard")) << logText();
  settle();
  const Geometry g = geometry();
  Shot shot(dir_ / "cards.png");
  const auto stripes = cardStripes(shot, g);
  EXPECT_EQ(names(stripes), (std::vector<std::string>{"input", "frames", "sparse", "train"}));
  // Two lines of name and kind, and the note on several sources below them: a one-input
  // card is about 52 px high.
  ASSERT_FALSE(stripes.empty());
  EXPECT_GT(stripes[0].height, 110);
  EXPECT_EQ(close(), 0);
}

// A scanner capture is listed by its files, each name cut in the middle to the card's width.
TEST_F(WindowProgram, AScannerCaptureListsItsFilesWithinTheCard) {
  const std::string stem = "Warehouse_north_wing_second_floor_survey_2024_06_01_morning";
  const fs::path capture = dir_ / (stem + ".las.tgz");
  std::ofstream(capture) << "x";
  std::ofstream(dir_ / ("VID_20240601_093000_00_001_" + stem + ".insv")) << "x";
  Project project = makeProject("survey");
  project.inputs = {{capture.string(), InputKind::Scan}};
  project.save();
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project survey")) << logText();
  settle();
  const Geometry g = geometry();
  Shot shot(dir_ / "capture.png");
  const auto stripes = cardStripes(shot, g);
  ASSERT_FALSE(stripes.empty());
  ASSERT_EQ(stripes[0].card, "input");
  EXPECT_GT(stripes[0].height, 62);  // "FJD capture" over two lines; one input's card is 52
  // The two grey lines run up to the card's padding and never past its edge.
  const int lines = stripes[0].top + 22, end = stripes[0].top + 62;
  const auto grey = near({158, 158, 166}, 40);
  EXPECT_GT(shot.count(g.x + 300, lines, g.x + 380, end, grey), 20);
  EXPECT_EQ(shot.count(g.x + 389, lines, g.x + 400, end, grey), 0);
  EXPECT_EQ(close(), 0);
}

// A short run that holds views out: the output card then leads with their scores.
TEST_F(WindowProgram, AfterARunWithHeldOutViewsTheOutputCardShowsTheScores) {
  writeBench();
  Project project = makeProject("hall");
  project.inputs.clear();
  project.externalDataset = (dir_ / "bench").string();
  project.training.iterations = 60;
  project.training.evalMode = true;
  project.training.testEvery = 4;
  project.training.exportSplat = true;
  project.save();
  start({project.folder});
  ASSERT_TRUE(waitForLog("Opened project hall")) << logText();
  settle();
  const Geometry g = geometry();
  click(g.x + 350, g.y + 141);  // the train card's Train
  ASSERT_TRUE(waitForLog("Held-out views (2): PSNR ", 300s)) << logText();
  ASSERT_TRUE(waitForLog("Wrote scene.ply", 300s)) << logText();
  settle();
  Shot shot(dir_ / "scores.png");
  const auto stripes = cardStripes(shot, g);
  ASSERT_EQ(names(stripes), (std::vector<std::string>{"input", "train", "output"}));
  // The band of PSNR, SSIM and Gaussians under the heading, above the files.
  const int top = stripes[2].top;
  EXPECT_GT(shot.count(g.x + 30, top + 28, g.x + 370, top + 58, near({41, 41, 42}, 3)), 6000);
  // The compact scene of the run: 32 bytes a splat.
  const fs::path splat = fs::path(project.folder) / "output" / "scene.splat";
  ASSERT_TRUE(fs::exists(splat));
  EXPECT_EQ(fs::file_size(splat), 32u * gs::readSplatPly((fs::path(project.folder) / "output" /
                                                           "scene.ply").string()).count);
  EXPECT_EQ(close(), 0);
}

// An imported reconstruction with a saved scene: its dataset of 8 views and a scene.ply,
// scene.splat, checkpoint and training report of 3000 splats.
class SavedScene : public WindowProgram {
 protected:
  void SetUp() override {
    WindowProgram::SetUp();
    if (IsSkipped()) return;
    const SyntheticDataset scene = writeBench(96, 72, 3000, 800);
    project_ = makeProject("hall");
    project_.inputs.clear();
    project_.externalDataset = (dir_ / "bench").string();
    project_.save();
    output_ = fs::path(project_.folder) / "output";
    fs::create_directories(output_);
    gs::writeSplatPly((output_ / "scene.ply").string(), scene.truth, "");
    gs::writeSplatFile((output_ / "scene.splat").string(), scene.truth);
    gs::CheckpointHeader header;
    header.splats = header.splatCap = 3000;
    header.step = header.iterations = 100;
    gs::SplatMoments moments;
    moments.resize(3000);
    gs::writeCheckpoint((output_ / "checkpoint.vesk").string(), header, {}, scene.truth, moments, {});
    std::ofstream(output_ / "training.log") << "run\n";
    // Show in folder goes through xdg-open, which records its arguments here.
    std::ofstream opener(dir_ / "bin" / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << (dir_ / "xdg.args").string() << "\"\n";
    opener.close();
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void open() {
    start({project_.folder});
    ASSERT_TRUE(waitForLog("Opened project hall")) << logText();
    settle();
    g_ = geometry();
  }
  // Where the output card's rows are, from the window's corner: scene.ply, scene.splat,
  // checkpoint.vesk, training.log 27 px apart, and the Export row below them (one row lower
  // for each mesh file).
  int row(int index) const { return g_.y + 260 + 27 * index; }
  int exportRow(int meshes) const { return g_.y + 374 + 27 * meshes; }
  // A menu opens at the pointer: its first item is 40 px right of it and 38 px down.
  void chooseFirstItem(int x, int y) {
    click(x, y);
    settle();
    click(x + 40, y + 38);
  }
  // Log lines after the given offset in the log.
  std::string logSince(std::size_t offset) const { return logText().substr(offset); }
  bool waitForLogSince(std::size_t offset, const std::string& text) {
    for (int tries = 0; tries < 600; ++tries) {
      if (logSince(offset).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Project project_;
  fs::path output_;
  Geometry g_;
};

TEST_F(SavedScene, TheOutputCardShowsFilesInTheFolderAndTheViewport) {
  open();
  Shot shot(dir_ / "cards.png");
  EXPECT_EQ(names(cardStripes(shot, g_)), (std::vector<std::string>{"input", "train", "output"}));

  click(g_.x + 363, row(1));  // scene.splat's Show in folder: its folder, as one argument
  settle();
  EXPECT_EQ(readFile(dir_ / "xdg.args"), output_.string() + std::string(1, '\0'));

  // A checkpoint's View shows its splats, and the Splat view keeps them.
  const std::size_t before = logText().size();
  click(g_.x + 334, row(2));
  ASSERT_TRUE(waitForLogSince(before, "Loaded 3000 splats from " +
                                          (output_ / "checkpoint.vesk").string()))
      << logSince(before);
  settle();
  EXPECT_EQ(logSince(before).find("scene.ply"), std::string::npos) << logSince(before);
  click(g_.x + 334, row(0));  // and scene.ply's View goes back to the scene
  EXPECT_TRUE(waitForLogSince(before, "Loaded 3000 splats from " + (output_ / "scene.ply").string()))
      << logSince(before);
  EXPECT_EQ(close(), 0);
}

TEST_F(SavedScene, MeshesExportedFromTheCardAreWrittenAndShown) {
  open();
  chooseFirstItem(g_.x + 120, exportRow(0));  // Mesh collider, Low detail
  ASSERT_TRUE(waitForLog("Wrote collider.obj", 300s)) << logText();
  // The export's end switches the viewport to the new mesh.
  ASSERT_TRUE(waitForLog("Showing collider.obj: ")) << logText();
  const testsupport::ObjCounts obj =
      testsupport::objParserCounts((output_ / "collider.obj").string(), dir_.string());
  EXPECT_EQ(obj.error, "");
  EXPECT_GT(obj.faces, 100);
  EXPECT_LE(obj.faces, 10000);

  chooseFirstItem(g_.x + 240, exportRow(1));  // Textured mesh, Low detail
  ASSERT_TRUE(waitForLog("Wrote scene.glb", 600s)) << logText();
  ASSERT_TRUE(waitForLog("Showing scene.glb: ")) << logText();
  EXPECT_EQ(testsupport::gltfValidatorErrors((output_ / "scene.glb").string(), dir_.string()),
            std::vector<std::string>{});
  // collider.obj's View (its row follows scene.glb's) takes the Mesh view back to it.
  const std::size_t before = logText().size();
  click(g_.x + 334, row(3));
  EXPECT_TRUE(waitForLogSince(before, "Showing collider.obj: ")) << logSince(before);
  EXPECT_EQ(close(), 0);
}

TEST_F(SavedScene, WithoutACameraSolveNothingIsExported) {
  fs::remove_all(dir_ / "bench" / "sparse");
  open();
  chooseFirstItem(g_.x + 120, exportRow(0));
  settle();
  EXPECT_EQ(logText().find("Building the mesh collider"), std::string::npos);
  EXPECT_FALSE(fs::exists(output_ / "collider.obj"));
  EXPECT_EQ(close(), 0);
}

// While Prepare frames runs, training can wait its turn only when the dataset already holds a
// camera solve to train from: the solve is not queued in between.
TEST_F(WindowProgram, TrainingIsQueuedBehindPrepareFramesOnlyOnASolveAlreadyThere) {
  const std::string clip = (dir_ / "clip.mp4").string();
  // Large enough that extraction lasts a few seconds on a loaded machine.
  tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=3840x2160:rate=5",
        "-t", "60", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
  ASSERT_TRUE(fs::exists(clip));
  for (const bool solved : {true, false}) {
    SCOPED_TRACE(solved ? "with a solve" : "without a solve");
    Project project = makeProject(solved ? "solved" : "fresh");
    project.inputs = {{clip, InputKind::Video}};
    project.save();
    if (solved) {
      const fs::path model = fs::path(project.folder) / "dataset" / "sparse" / "0";
      fs::create_directories(model);
      std::ofstream(model / "cameras.txt") << "# none\n";
      std::ofstream(model / "images.txt") << "# none\n";
    }
    start({project.folder});
    ASSERT_TRUE(waitForLog("Opened project " + project.name)) << logText();
    settle();
    const Geometry g = geometry();
    click(g.x + 357, g.y + 143);  // Prepare frames' Run
    std::vector<Stripe> stripes;
    bool running = false;
    for (int tries = 0; tries < 100 && !running; ++tries) {
      Shot shot(dir_ / "running.png");
      running = shot.count(g.x + 13, g.y + 50, g.x + 14, g.y + 400, near({61, 182, 205}, 10)) > 20;
      stripes = cardStripes(shot, g);
    }
    ASSERT_TRUE(running);
    ASSERT_EQ(names(stripes), (std::vector<std::string>{"input", "frames", "sparse", "train"}));
    click(g.x + 351, stripes[3].top + 20);  // where the train card offers Queue
    std::this_thread::sleep_for(500ms);
    Shot shot(dir_ / "queued.png");
    // "Queued" in the card's purple on its second line, instead of the technique in grey.
    const int top = stripes[3].top;
    const int queued =
        shot.count(g.x + 45, top + 28, g.x + 300, top + 46, near({191, 89, 242}, 50));
    if (solved)
      EXPECT_GT(queued, 30);
    else
      EXPECT_EQ(queued, 0);
    EXPECT_EQ(close(), 0);
  }
}

}  // namespace
}  // namespace vesk
