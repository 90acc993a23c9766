/*
 * Checks what a command-line run reports: its progress text, its JSON result and its exit code.
 * The formatting and result tests call plain functions with hand-filled statuses and, for results,
 * small files placed where real output would be. The Drive tests go further and run a real Engine
 * and Pipeline, with a stage body supplied by each test in place of the training work, while
 * stdout and stderr are captured. Quiet mode is a global shared by those tests, so it is reset
 * after each one.
 */
#include "cli/drive_loop.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "platform/interrupt_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The Drive tests need a working Vulkan context even though their stage bodies do no GPU work,
// because the Engine is built on one.
gs::VulkanContext& gpu() { return gs::openVulkanContext(); }

// A fresh project folder under the test's temporary folder.
std::string projectFolder(const std::string& name) {
  // The process id keeps test runs going on at the same time apart. Removing the folder first
  // matters because results depend on which files exist, and a process id can come round again.
  const fs::path folder =
      fs::temp_directory_path() / ("vesk_cli_drive_" + std::to_string(::getpid())) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return utf8FromPath(folder);
}

// Creates the missing parent folders first, since opening a stream for writing does not. One byte
// is enough for the tests that only need the file to exist.
void touch(const std::string& path) {
  fs::create_directories(pathFromUtf8(path).parent_path());
  std::ofstream(pathFromUtf8(path), std::ios::binary) << "x";
}

// Cutting off instead of rounding keeps 100% for a finished stage: 0.999 gives 99. A negative
// fraction gives no suffix at all, while 0 still shows one.
TEST(PercentSuffix, TruncatesTowardZero) {
  struct Case {
    float fraction;
    const char* text;
  };
  for (const Case& c : {Case{-1.0f, ""}, Case{0.0f, " (0%)"}, Case{0.456f, " (45%)"},
                        Case{0.999f, " (99%)"}, Case{1.0f, " (100%)"}}) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(percentSuffix(c.fraction), c.text);
  }
}

TEST(TrainProgressLine, Forms) {
  TrainStatus training;
  training.state = TrainStatus::State::Training;
  training.step = 1200;
  training.totalSteps = 7000;
  training.splats = 345678;
  training.msPerStep = 41.26;

  // Each status copies the one before and adds one thing, so each expected line differs from the
  // previous one by a single part. The time 41.26 is rounded to 41.3 and 239.6 to 240, and the
  // rough mark only adds the tilde.
  TrainStatus estimated = training;
  estimated.secondsLeft = 239.6;
  TrainStatus rough = estimated;
  rough.secondsLeftRough = true;
  TrainStatus withLoss = rough;
  withLoss.hasLoss = true;
  withLoss.loss = 0.0625f;
  TrainStatus loading;
  loading.state = TrainStatus::State::Loading;
  loading.text = "Loading images 3/10";

  struct Case {
    TrainStatus status;
    const char* line;
  };
  for (const Case& c : {
           Case{training, "  train: step 1200/7000, 345678 splats, 41.3 ms/step"},
           Case{estimated, "  train: step 1200/7000, 345678 splats, 41.3 ms/step, 240 s left"},
           Case{rough, "  train: step 1200/7000, 345678 splats, 41.3 ms/step, ~240 s left"},
           Case{withLoss,
                "  train: step 1200/7000, 345678 splats, 41.3 ms/step, ~240 s left, loss 0.062500"},
           Case{loading, "  train: Loading images 3/10"},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(trainProgressLine(c.status), c.line);
  }

  // A long message is cut so that the whole line, its prefix included, is 159 bytes.
  TrainStatus longText;
  longText.state = TrainStatus::State::Failed;
  longText.text = std::string(400, 'x');
  EXPECT_EQ(trainProgressLine(longText).size(), 159u);
}

// A mesh appears in the result only if it was asked for and its file exists, so a collider left by
// an earlier run is not passed off as new. The elapsed 95.9 seconds are cut to 95, not rounded.
TEST(RunResult, ReportsWhatExists) {
  Project project;
  project.folder = projectFolder("result");
  touch(scenePlyPath(project.folder));
  touch(checkpointPath(project.folder));
  touch(colliderPath(project.folder));  // on disk, but not asked for this time
  touch(sceneGlbPath(project.folder));
  project.training.exportTexturedMesh = true;

  TrainStatus status;
  status.step = 7000;
  status.splats = 123456;
  status.elapsedSeconds = 95.9;

  const nlohmann::json result = runResult(project, status, "2 images registered", std::nullopt);
  const nlohmann::json expected = {{"checkpoint", checkpointPath(project.folder)},
                                   {"iterations", 7000},
                                   {"ply", scenePlyPath(project.folder)},
                                   {"project", project.folder},
                                   {"seconds", 95},
                                   {"sparse", "2 images registered"},
                                   {"splats", 123456},
                                   {"texturedMesh", sceneGlbPath(project.folder)}};
  EXPECT_EQ(result, expected);
  // Keys in byte order, as a reader diffing two results expects.
  const std::string text = result.dump();
  EXPECT_LT(text.find("\"checkpoint\""), text.find("\"iterations\""));
  EXPECT_LT(text.find("\"splats\""), text.find("\"texturedMesh\""));
}

// A failure text alone is not enough to be reported: the mesh must also have been requested. That
// is why the textured mesh's text, set below, must appear nowhere.
TEST(RunResult, CarriesWhyARequestedMeshWasNotWritten) {
  Project project;
  project.folder = projectFolder("meshes");
  project.training.exportCollider = true;
  TrainStatus status;
  status.colliderFailure = "the cameras saw no solid surface in the scene";
  status.texturedMeshFailure = "not asked for, so not reported";
  const nlohmann::json result = runResult(project, status, "", std::nullopt);
  // Reading with a fallback turns a missing key into a plain mismatch instead of an exception.
  EXPECT_EQ(result.value("colliderError", ""), "the cameras saw no solid surface in the scene");
  EXPECT_FALSE(result.contains("collider"));
  EXPECT_FALSE(result.contains("texturedMeshError"));
  EXPECT_EQ(meshFailures(project, status),
            std::vector<std::string>{"Could not build the mesh collider: the cameras saw no solid surface in the scene"});
  // The status still carries its failure text, so the empty list can only come from the request
  // being withdrawn.
  project.training.exportCollider = false;
  EXPECT_TRUE(meshFailures(project, status).empty());
}

// Missing files and an empty sparse summary leave their keys out, while the counts stay in as
// zeros. The scores 25.5 and 0.75 are exact in binary, so the floats equal the double literals; a
// score such as 0.1 would not.
TEST(RunResult, NothingOnDiskAndAHeldOutScoreAndASpeedmapCheck) {
  Project project;
  project.folder = projectFolder("empty");
  TrainStatus status;
  status.hasHeldOut = true;
  status.heldOutPsnr = 25.5f;
  status.heldOutSsim = 0.75f;
  SpeedmapCheck check;
  check.placed = 8;
  check.databaseImages = 10;
  check.points = 5000;
  check.missingRuns = {"f00003.jpg", "f00007.jpg"};
  check.datasetMade = true;

  const nlohmann::json result = runResult(project, status, "", check);
  const nlohmann::json expected = {{"iterations", 0},
                                   {"project", project.folder},
                                   {"psnr", 25.5},
                                   {"seconds", 0},
                                   {"speedmap",
                                    {{"images", 10},
                                     {"placed", 8},
                                     {"points", 5000},
                                     {"trainedFromIt", true},
                                     {"unplaced", {"f00003.jpg", "f00007.jpg"}}}},
                                   {"splats", 0},
                                   {"ssim", 0.75}};
  EXPECT_EQ(result, expected);
}

// drive with stage bodies standing in for the real stages.
class Drive : public testing::Test {
 protected:
  // Runs after a failed assertion too, so a quiet test cannot silence the next one.
  void TearDown() override { quietOutput = false; }

  struct Outcome {
    // Not an exit code that any test here expects, so a run that never set it cannot pass.
    int code = -1;
    std::string out, err;
  };

  // The log is declared before the engine and the engine before the pipeline, because each later
  // one holds on to the earlier ones and locals are destroyed in reverse. Capturing starts after
  // the project is opened, so the texts hold just what is printed from then on.
  Outcome run(const Project& project, Pipeline::StageBody body, bool json = false) {
    LogStore log(100);
    Engine engine(gpu(), &log);
    Pipeline pipeline(engine, &log, nullptr, std::move(body));
    pipeline.openProject(project);
    Outcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    outcome.code = drive(pipeline, engine, Stage::Train, Stage::Train, json);
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
  }
};

// The scene path goes to stdout and the rest to stderr, so a script can read the path alone. Quiet
// drops the project line but keeps the path and the errors. A stage that ends without a scene
// still counts as success, with an empty stdout. The failure text Cancelled gives 130 where
// another text gives 1.
TEST_F(Drive, OutcomesAndExitCodes) {
  Project project;
  project.folder = projectFolder("drive");
  const std::string ply = scenePlyPath(project.folder);
  struct Case {
    const char* name;
    bool writesPly;
    std::string failure;  // empty: the stage ends normally
    bool quiet;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases{
      {"done", true, "", false, 0, ply + "\n", "project: " + project.folder + "\n"},
      {"done without a scene", false, "", false, 0, "", "project: " + project.folder + "\n"},
      {"quiet", true, "", true, 0, ply + "\n", ""},
      {"failed", false, "COLMAP exited with code 1", false, 1, "",
       "error: COLMAP exited with code 1\n"},
      {"cancelled", false, "Cancelled", true, 130, "", "error: Cancelled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row leaves a scene behind, and the second would report it if it were still there.
    fs::remove_all(pathFromUtf8(outputDir(project.folder)));
    quietOutput = c.quiet;
    const Outcome outcome = run(project, [&](Pipeline&, Stage, const Project& p) {
      if (c.writesPly) touch(scenePlyPath(p.folder));
      if (!c.failure.empty()) throw std::runtime_error(c.failure);
    });
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// Quiet mode is off here, so the empty stderr shows that JSON output by itself drops the project
// line.
TEST_F(Drive, JsonPrintsOneObjectAndNothingElse) {
  Project project;
  project.folder = projectFolder("json");
  const Outcome outcome = run(
      project, [](Pipeline&, Stage, const Project& p) { touch(scenePlyPath(p.folder)); }, true);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.err, "");
  // Fatal, because calling back() on an empty string is undefined.
  ASSERT_FALSE(outcome.out.empty());
  EXPECT_EQ(outcome.out.back(), '\n');
  const nlohmann::json result = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(result.at("ply"), scenePlyPath(project.folder));
  EXPECT_EQ(result.at("project"), project.folder);
  // Printing the parsed object again must give the same bytes, which rules out extra text around
  // it and fixes the indent at 2.
  EXPECT_EQ(outcome.out, result.dump(2) + "\n");
}

// Ctrl-C cancels the run; a stage that then fails for its own reason still ends as cancelled.
TEST_F(Drive, AnInterruptCancelsTheRun) {
  Project project;
  project.folder = projectFolder("interrupt");
  quietOutput = true;
  // Must exist before the body raises the signal, as the default action of SIGINT would end the
  // test process.
  InterruptSignals interrupts;
  const Outcome outcome = run(project, [](Pipeline& pipeline, Stage, const Project&) {
    ::raise(SIGINT);
    // Bounded, so that a fault fails the test instead of hanging it.
    for (int i = 0; i < 600 && !pipeline.cancelRequested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After 600 waits of 50 ms, about 30 seconds, the body ends normally, and the expected code
    // 130 then shows the missing cancel.
    if (!pipeline.cancelRequested()) return;
    // The text is deliberately different from Cancelled, so 130 has to come from the cancel
    // request and not from the message.
    throw std::runtime_error("COLMAP was ended");
  });
  EXPECT_EQ(outcome.code, 130);
  EXPECT_EQ(outcome.err, "error: COLMAP was ended\n");
}

}  // namespace
}  // namespace vesk
