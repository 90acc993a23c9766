/*
 * Runs the sparse stage alone on a real Pipeline over a throwaway project folder, then judges it
 * by the files on disk, the log lines and the state the pipeline reports. A test first shapes
 * project_ and the folder, then calls runStage, which opens the project in a fresh Pipeline and
 * blocks until the stage has ended. The outcome passed to the finish callback is ignored, so each
 * test has to check success or failure itself.
 */
#include "pipeline/pipeline.h"

#include "core/log_store.h"
#include "core/preferences.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/image_io.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "pipeline/rig_masks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the stage does before it hands the project to the camera solve: the fisheye camera mask
// and the per-frame masks. The solve itself is judged by its own tests; here it ends the stage.
class SparseStage : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep tests that run side by side out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("quillane-sparse-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    project_.name = "ride";
    project_.folder = utf8FromPath(root_);
    project_.excludedFrames = {"f00001_lens0.jpg"};
    // A recognisable old value: a failed run that cleared or replaced the list would show up when
    // it is compared later.
    project_.solveExcludedFrames = std::vector<std::string>{"earlier"};
  }
  void TearDown() override {
    // The pipeline goes before its folder is deleted, so it no longer exists when its files
    // vanish.
    pipeline_.reset();
    // The error_code overload reports a failed removal instead of throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void runStage() {
    // Forgets earlier runs, so logged() can only match lines of this one; the log is shared by all
    // cases of a test.
    log_.clear();
    pipeline_ = std::make_unique<Pipeline>(engine_, &log_, &preferences_);
    // The loop below only sleeps, so the flag is set either inside run or from another thread,
    // hence the atomic.
    std::atomic<bool> finished{false};
    pipeline_->onFinished = [&](bool, const std::string&) { finished.store(true); };
    pipeline_->openProject(project_);
    ASSERT_TRUE(pipeline_->run(Stage::Sparse, Stage::Sparse));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Waits for both signals: the callback may have fired while isRunning still holds.
    while (!finished.load() || pipeline_->isRunning()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }
  bool logged(std::int32_t level, const std::string& text) {
    for (const LogLine& line : log_.recentLines())
      if (line.level == level && line.text == text) return true;
    return false;
  }
  bool cameraMaskExists() { return fs::exists(pathFromUtf8(cameraMaskPath(project_.folder))); }
  // Plants a 2x2 mask, a size no case asks for, so a leftover file cannot pass for a new one.
  void leaveStaleCameraMask() {
    writeMask(std::vector<std::uint8_t>(4, 0), 2, 2, cameraMaskPath(project_.folder));
  }

  fs::path root_;
  Project project_;
  // Declaration order matters: engine_ and pipeline_ take the address of log_, and pipeline_ comes
  // last so that it is destroyed first.
  LogStore log_{1000};
  Preferences preferences_;
  Engine engine_{gs::openVulkanContext(), &log_};
  std::unique_ptr<Pipeline> pipeline_;
};

TEST_F(SparseStage, TheCameraMaskFollowsTheFisheyeSettings) {
  const InputSource fisheye{utf8FromPath(root_ / "ride.insv"), InputKind::DualFisheye};
  const InputSource video{utf8FromPath(root_ / "walk.mp4"), InputKind::Video};
  struct Case {
    const char* name;
    InputSource input;
    int lensSize;
    // Degrees below the horizon and a fraction of the lens: 10 and 0.05 are logged as 10° and 5%.
    double below, margin;
    std::string line;  // the level-0 line logged; empty when no mask is kept
    bool blocked = false;  // a file stands where the masks folder goes
  };
  // A zero angle drops the horizon part of the line, and a margin of 0.125, or 12.5%, is logged as
  // 13%. With both at zero, no lens size or an ordinary video there is nothing to mask.
  const std::vector<Case> cases = {
      {"both", fisheye, 64, 10, 0.05,
       "Fisheye mask: hiding features more than 10\xC2\xB0 below the horizon and the outer 5% "
       "of each lens"},
      {"rim only", fisheye, 64, 0, 0.125, "Fisheye mask: hiding the outer 13% of each lens"},
      {"settings off", fisheye, 64, 0, 0, ""},
      {"no lens size", fisheye, 0, 10, 0.05, ""},
      {"ordinary video", video, 64, 10, 0.05, ""},
      {"cannot be written", fisheye, 64, 10, 0.05, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project_.inputs = {c.input};
    project_.lensSize = c.lensSize;
    project_.ingest.fisheyeMaskBelow = c.below;
    project_.ingest.fisheyeEdgeMargin = c.margin;
    fs::remove_all(root_ / "masks");
    if (c.blocked) {
      // A plain file under this name keeps a folder from being created there, which makes the
      // write fail.
      std::ofstream(root_ / "masks") << "in the way";
    } else {
      // With a mask already in place, the cases without a line show that the stage deletes an old
      // one, not merely that it writes none.
      leaveStaleCameraMask();
    }
    runStage();
    EXPECT_EQ(logged(2, "Could not write the fisheye mask \xE2\x80\x94 continuing without it."),
              c.blocked);
    if (c.line.empty()) {
      EXPECT_FALSE(cameraMaskExists());
      continue;
    }
    EXPECT_TRUE(logged(0, c.line));
    int width = 0;
    int height = 0;
    // A side of 64 instead of 2 proves that the stale mask was replaced.
    ASSERT_TRUE(gs::imageSize(cameraMaskPath(project_.folder), width, height));
    EXPECT_EQ(width, c.lensSize);
    EXPECT_EQ(height, c.lensSize);
  }
}

TEST_F(SparseStage, FrameMasksAreMadeBeforeTheSolveAndNothingIsRecordedWhenItFails) {
  // The single frame used here is also the one SetUp puts in excludedFrames; its mask is expected
  // all the same.
  project_.inputs = {{utf8FromPath(root_ / "ride.insv"), InputKind::DualFisheye}};
  project_.lensSize = 8;
  project_.ingest.fisheyeEdgeMargin = 0.2;
  project_.groups = {CameraGroup{.name = "ride.insv, lens 0", .kind = "dualfisheye",
                                 .images = {"f00001_lens0.jpg"}, .cameraModel = "OPENCV_FISHEYE",
                                 .usesFisheyeMask = true}};
  gs::RGB8Image frame;
  frame.width = frame.height = 8;
  frame.pixels.assign(8 * 8 * 3, 50);
  fs::create_directories(pathFromUtf8(framesDir(project_.folder)));
  ASSERT_TRUE(gs::writeJpeg(framesDir(project_.folder) + "/f00001_lens0.jpg", frame, 90));
  // The folder exists but stays empty, so what the frame mask hides has to come from the fisheye
  // mask.
  fs::create_directories(pathFromUtf8(autoMasksDir(project_.folder)));

  runStage();
  // The mask keeps the frame's whole file name and adds .png to it. In its values 1 means hidden
  // and 0 kept.
  const auto mask = readMask(frameMasksDir(project_.folder) + "/f00001_lens0.jpg.png", 8, 8);
  ASSERT_TRUE(mask);
  EXPECT_EQ((*mask)[0], 1);        // the corner lies beyond the lens rim
  EXPECT_EQ((*mask)[4 * 8 + 4], 0);  // the centre is kept

  // One frame cannot be solved: the stage fails and records nothing of a solve.
  EXPECT_NE(pipeline_->status(Stage::Sparse).state, StageState::Done);
  EXPECT_EQ(pipeline_->project().solveExcludedFrames, project_.solveExcludedFrames);
  EXPECT_EQ(pipeline_->diskModelSerial(), 0u);
  std::uint64_t seen = 0;
  gs::colmap::Reconstruction model;
  EXPECT_FALSE(pipeline_->latestReconstruction(seen, model));
  EXPECT_FALSE(pipeline_->speedmapCheck());
}

}  // namespace
}  // namespace vesk
