/*
 * Checks how ColmapRunner builds and runs COLMAP's feature extraction, with a shell script in
 * COLMAP's place that records its calls. The first test compares whole command lines for a table
 * of settings; the others script a crash, a memory message, a plain failure or a hang, then count
 * the runs and warnings to see whether the CPU took over. The runner, the script and the tests
 * meet in the fixture's log, cancel flag and project folder. Whether a GPU failure is remembered
 * shows only when one runner is used twice, so those tests keep theirs.
 */
#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "tests/solve/fake_colmap.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::FakeColmap;
using Args = std::vector<std::string>;

// Aborts like COLMAP 3.8 does when it tries the GPU without a display.
const char* kAbortOnGpu =
    "prev=; for a in \"$@\"; do\n"
    "  if [ \"$prev\" = --SiftExtraction.use_gpu ] && [ \"$a\" = 1 ]; then\n"
    "    echo 'F1221 opengl_utils.cc:56] Check failed: context_.create()'; kill -ABRT $$\n"
    "  fi; prev=$a; done";

// The project lies inside the fake program's scratch folder, and a default project has the GPU
// off: the tests that want a GPU attempt set useGPU or pass the option themselves.
class FeatureExtraction : public ::testing::Test {
 protected:
  FeatureExtraction() {
    project_.folder = (fake_.root() / "project").string();
    fs::create_directories(frames());
  }
  fs::path frames() const { return fs::path(project_.folder) / "frames"; }
  std::string database() const { return project_.folder + "/colmap/database.db"; }
  ColmapRunner::Progress progress() {
    return [](const std::string&, std::optional<double>) {};
  }
  // Level 2 is the level the fallback messages are logged at. The list keeps the log's order, so
  // comparing it whole also catches a repeated or an extra warning.
  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    for (const LogLine& line : log_.recentLines()) {
      if (line.level == 2) texts.push_back(line.text);
    }
    return texts;
  }
  // The whole line must match, including the two leading spaces that some messages have.
  bool logHas(const std::string& text) const {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  // These six arguments close the extraction command, which puts the use_gpu value fifth from the
  // end; the fallback test finds it there with size() - 5.
  static Args tail(const char* gpu = "0") {
    return {"--SiftExtraction.use_gpu",  gpu,    "--SiftExtraction.max_image_size", "2400",
            "--SiftExtraction.max_num_features", "8192"};
  }

  FakeColmap fake_;
  LogStore log_{1000};
  std::atomic<bool> cancel_{false};
  Project project_;
};

TEST_F(FeatureExtraction, BuildsTheCommandFromTheSettings) {
  // One row of the table: setUp changes a fresh project and group and may create files, and middle
  // is the part of the command that depends on them. withGroup decides whether the runner gets the
  // group or null, and a null logLine means that no message is checked.
  struct Case {
    const char* what;
    std::function<void(Project&, CameraGroup&)> setUp;
    bool withGroup;
    std::string list;
    Args middle;  // after --image_path and before the three probed options
    const char* logLine;
  };
  const std::string masks = project_.folder + "/masks/frames";
  const std::string cameraMask = project_.folder + "/masks/camera_mask.png";
  const Case cases[] = {
      {"all frames, one camera", [](Project&, CameraGroup&) {}, false, "",
       {"--ImageReader.camera_model", "OPENCV", "--ImageReader.single_camera", "1"}, nullptr},
      {"a list, a camera per image",
       [](Project& p, CameraGroup&) { p.sparse.singleCamera = false; }, false, "list.txt",
       {"--image_list_path", "list.txt", "--ImageReader.camera_model", "OPENCV",
        "--ImageReader.single_camera", "0"},
       nullptr},
      {"frames in sub-folders",
       [this](Project&, CameraGroup&) { fs::create_directories(frames() / "lens0"); }, false, "",
       {"--ImageReader.camera_model", "OPENCV", "--ImageReader.single_camera_per_folder", "1"},
       nullptr},
      {"known intrinsics win",
       [this](Project& p, CameraGroup&) {
         // The per-image setting and the lens0 sub-folder would each change the camera options in
         // the cases above; with known intrinsics the command still asks for a single camera.
         p.sparse.singleCamera = false;
         p.knownIntrinsics = KnownIntrinsics{500, 501, 320, 240, "PINHOLE"};
         fs::create_directories(frames() / "lens0");
       },
       false, "",
       {"--ImageReader.camera_model", "PINHOLE", "--ImageReader.camera_params",
        "500.000000,501.000000,320.000000,240.000000", "--ImageReader.single_camera", "1"},
       nullptr},
      {"a clip is always one camera",
       [](Project& p, CameraGroup& g) {
         // The project asks for a camera per image, yet a group that is not an image folder still
         // gets single_camera 1. The next case differs in imageFolder and gets 0.
         p.sparse.singleCamera = false;
         g.imageFolder = false;
       },
       true, "g.txt",
       {"--image_list_path", "g.txt", "--ImageReader.single_camera", "1",
        "--ImageReader.camera_model", "OPENCV"},
       "  OPENCV, intrinsics solved by COLMAP"},
      {"a folder of photos with a fixed lens",
       [](Project& p, CameraGroup& g) {
         p.sparse.singleCamera = false;
         g.imageFolder = true;
         g.cameraModel = "OPENCV_FISHEYE";
         g.cameraParams = "700,700,640,640,0,0,0,0";
       },
       true, "g.txt",
       {"--image_list_path", "g.txt", "--ImageReader.single_camera", "0",
        "--ImageReader.camera_model", "OPENCV_FISHEYE", "--ImageReader.camera_params",
        "700,700,640,640,0,0,0,0"},
       "  OPENCV_FISHEYE intrinsics: 700,700,640,640,0,0,0,0"},
      {"frame masks win over the camera mask",
       [&](Project&, CameraGroup& g) {
         g.usesFisheyeMask = true;
         fs::create_directories(masks);
         // Both kinds of mask exist here, and only the folder of frame masks may reach the
         // command.
         std::ofstream(masks + "/f00001.jpg.png") << "png";
         std::ofstream(cameraMask) << "png";
       },
       true, "g.txt",
       {"--image_list_path", "g.txt", "--ImageReader.single_camera", "1",
        "--ImageReader.camera_model", "OPENCV", "--ImageReader.mask_path", masks},
       "  masking what moves with the camera"},
      {"the camera mask",
       [&](Project&, CameraGroup& g) {
         g.usesFisheyeMask = true;
         // The frame mask folder exists but is empty, so its mere presence must not win over the
         // camera mask.
         fs::create_directories(masks);
         std::ofstream(cameraMask) << "png";
       },
       true, "g.txt",
       {"--image_list_path", "g.txt", "--ImageReader.single_camera", "1",
        "--ImageReader.camera_model", "OPENCV", "--ImageReader.camera_mask_path", cameraMask},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project project = project_;
    // Sub-folders and masks made by an earlier case would change the command of this one, so each
    // case starts from an empty project.
    fs::remove_all(project.folder);
    fs::create_directories(frames());
    CameraGroup group;
    group.images = {"f00001.jpg", "f00002.jpg"};
    c.setUp(project, group);
    // The fake keeps its records through all cases, so a case is judged by the one run it adds;
    // "-h" probes are not counted in runs().
    const std::size_t before = fake_.runs().size();
    ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
    runner.extractFeatures(project, c.withGroup ? &group : nullptr, c.list, "Extracting features",
                           progress());
    const auto runs = fake_.runs();
    ASSERT_EQ(runs.size(), before + 1);
    Args expected = {"feature_extractor", "--database_path", database(), "--image_path",
                     frames().string()};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    const Args end = tail();
    expected.insert(expected.end(), end.begin(), end.end());
    EXPECT_EQ(runs.back(), expected);
    if (c.logLine) {
      EXPECT_TRUE(logHas(c.logLine));
    }
  }
  // The log is shared by all cases, so the message of the camera mask case can still be found
  // after the loop.
  EXPECT_TRUE(logHas("  masking features with " + cameraMask));
}

TEST_F(FeatureExtraction, AFailedGpuAttemptRunsOnTheCpuOnceAndForAll) {
  fake_.behave("feature_extractor", kAbortOnGpu);
  project_.sparse.useGPU = true;
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  runner.extractFeatures(project_, nullptr, "", "Extracting features", progress());
  runner.extractFeatures(project_, nullptr, "", "Extracting features", progress());

  const auto runs = fake_.runs();
  // Two extractions make three runs, not four: the first is tried on the GPU and repeated on the
  // CPU, the second goes straight to the CPU because the same runner remembers the failure.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0][runs[0].size() - 5], "1");
  EXPECT_EQ(runs[1][runs[1].size() - 5], "0");
  EXPECT_EQ(runs[2][runs[2].size() - 5], "0");
  // The exit code -6 stands for the abort signal, number 6, that the script sends itself. Two
  // extractions leave a single warning, and the escaped bytes are a dash in UTF-8.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "COLMAP could not use the GPU for feature_extractor (Extracting "
                            "features failed (COLMAP exit code -6)) \xE2\x80\x94 running it on "
                            "the CPU instead."}));
}

TEST_F(FeatureExtraction, AGpuRunThatReportsNoMemoryIsRepeatedOnTheCpu) {
  // The script only prints the message and then exits with 0, so the runner has to notice the
  // failure in the output. The spaces around $* let the pattern match the option and its value as
  // whole words.
  fake_.behave("feature_extractor",
               "case \" $* \" in *' --SiftExtraction.use_gpu 1 '*) "
               "echo 'ERROR: Not enough GPU memory to process image';; esac");
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  project_.sparse.useGPU = true;
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  runner.extractFeatures(project_, nullptr, "", "Extracting features", progress());
  // environmentOf counts "-h" probes too, so the index must come from calls() and not runs(). The
  // last two calls are the GPU attempt and its repeat on the CPU.
  const std::size_t calls = fake_.calls().size();
  const auto gpuEnvironment = fake_.environmentOf(calls - 2);
  const auto cpuEnvironment = fake_.environmentOf(calls - 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  ASSERT_EQ(fake_.runs().size(), 2u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "COLMAP could not use the GPU for feature_extractor \xE2\x80\x94 "
                            "running it on the CPU instead."}));
  // A watched GPU run keeps the display the program has; the CPU run is offscreen.
  EXPECT_EQ(gpuEnvironment.at("QT_QPA_PLATFORM"), "xcb");
  EXPECT_EQ(cpuEnvironment.at("QT_QPA_PLATFORM"), "offscreen");
}

TEST_F(FeatureExtraction, WithTheGpuOffThereIsNoFallback) {
  // The memory message that starts a fallback in the test above comes with a failing exit code
  // here; as the run was on the CPU already, the error goes to the caller after one run.
  fake_.behave("feature_extractor", "echo 'Not enough GPU memory'; exit 4");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  EXPECT_THROW(runner.extractFeatures(project_, nullptr, "", "Extracting features", progress()),
               std::runtime_error);
  EXPECT_EQ(fake_.runs().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(FeatureExtraction, CancellingTheGpuAttemptStopsEverything) {
  fake_.behave("feature_extractor", "echo started; sleep 30");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  // The 2 passed along with these arguments is the index of the use_gpu value, "1".
  const Args args = {"feature_extractor", "--SiftExtraction.use_gpu", "1"};
  // Sets the flag from inside the run, once the script has printed its first line, so the cancel
  // meets a program that is really running and would sleep for 30 seconds.
  const LineParser cancelOnStart = [this](const std::string& line) -> std::optional<double> {
    if (line == "started") cancel_ = true;
    return std::nullopt;
  };
  try {
    runner.runWithCpuFallback("Extracting features", args, 2, progress(), cancelOnStart);
    FAIL() << "not cancelled";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "Cancelled");
  }
  // A cancelled GPU attempt must not be taken for a GPU failure: there is no second run on the CPU
  // and no warning.
  EXPECT_EQ(fake_.runs().size(), 1u);
  EXPECT_TRUE(warnings().empty());

  // Not remembered as a GPU failure: the next run tries the GPU again.
  cancel_ = false;
  // Replaces the sleeping script, so the same runner can now finish a run.
  fake_.behave("feature_extractor", "echo done");
  runner.runWithCpuFallback("Extracting features", args, 2, progress(), {});
  ASSERT_EQ(fake_.runs().size(), 2u);
  // The arguments arrive unchanged, with use_gpu still 1, which shows that the runner did not
  // switch to the CPU for good.
  EXPECT_EQ(fake_.runs()[1], args);
}

}  // namespace
}  // namespace vesk
