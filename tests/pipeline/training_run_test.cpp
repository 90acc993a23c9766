#include "pipeline/engine.h"

#include "core/log_store.h"
#include "core/preferences.h"
#include "files/project_creation.h"
#include "core/project_paths.h"
#include "files/look_files.h"
#include "files/splat_file.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/pipeline.h"
#include "selfcheck/synthetic_dataset.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool hasLine(const LogStore& log, std::int32_t level, const std::string& text) {
  for (const LogLine& line : log.recentLines())
    if (line.level == level && line.text == text) return true;
  return false;
}

bool hasLineStarting(const LogStore& log, std::int32_t level, const std::string& prefix) {
  for (const LogLine& line : log.recentLines())
    if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
  return false;
}

// Where the first line beginning with prefix stands in the log; -1 when none does.
long lineIndex(const LogStore& log, const std::string& prefix) {
  const auto lines = log.recentLines();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text.rfind(prefix, 0) == 0) return static_cast<long>(i);
  return -1;
}

// Polls the engine until the condition holds; a generous bound turns a hang into a failure.
bool waitFor(Engine& engine, const std::function<bool(const TrainStatus&)>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition(engine.status())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool waitForEnd(Engine& engine) {
  return waitFor(engine, [](const TrainStatus& status) { return !isRunActive(status.state); });
}

// An image of a dataset that the loader waits on until the test lets it go: a FIFO, which then
// reads as nothing, so the image is left out.
class HeldImage {
 public:
  explicit HeldImage(fs::path path) : path_(std::move(path)) {
    fs::remove(path_);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
  }
  ~HeldImage() { release(); }
  HeldImage(const HeldImage&) = delete;
  HeldImage& operator=(const HeldImage&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    const int fd = ::open(path_.c_str(), O_RDWR);  // never blocks; wakes a reader waiting to open
    fs::remove(path_);
    std::ofstream{path_};  // a reader yet to come finds an empty file
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path path_;
  bool released_ = false;
};

// A ball of splats seen by a ring of twelve cameras, written once as images and a COLMAP model.
class TrainingRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::path(::testing::TempDir()) / "training-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    SyntheticDatasetOptions options;
    options.views = 12;
    options.width = 96;
    options.height = 72;
    options.splats = 1500;
    options.sparsePoints = 400;
    writeSyntheticDataset(makeSyntheticDataset(options), (root_ / "dataset").string(), options.sparsePoints);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    output_ = root_ / info->name();
    fs::remove_all(output_);
  }

  // Held-out views every fourth image; the files of a project's output folder.
  TrainJob job(std::int32_t iterations) const {
    TrainJob job;
    job.datasetFolder = (root_ / "dataset").string();
    job.trainingResolution = 0;
    job.holdOut = true;
    job.holdOutEvery = 4;
    job.options.technique = gs::Technique::MCMC;
    job.options.iterations = iterations;
    job.options.splatBudget = 3000;
    job.options.shDegree = 1;
    job.options.shDegreeInterval = 100;
    job.options.numDownscales = 1;
    job.options.resolutionSchedule = 75;
    job.plyPath = (output_ / "scene.ply").string();
    job.splatPath = (output_ / "scene.splat").string();
    job.reportPath = (output_ / "training.log").string();
    job.checkpointPath = (output_ / "checkpoint.vesk").string();
    job.exposurePath = (output_ / "exposure.json").string();
    job.lookPath = (output_ / "look.json").string();
    job.projectName = "ball";
    return job;
  }

  static inline fs::path root_;
  fs::path output_;
  LogStore log_{5000};
};

TEST_F(TrainingRun, TrainsExportsAndReports) {
  TrainJob job = this->job(200);
  job.colliderPath = (output_ / "collider.obj").string();
  job.colliderLabel = "low detail";
  job.focus = gs::FocusSize::Medium;  // the ring of cameras looks at the ball's centre
  Engine engine(gs::openVulkanContext(), &log_);
  engine.startTraining(job);
  ASSERT_TRUE(waitForEnd(engine));

  const TrainStatus status = engine.status();
  ASSERT_EQ(status.state, TrainStatus::State::Done) << status.text;
  EXPECT_EQ(status.text, "Done");
  EXPECT_EQ(status.step, 200);
  EXPECT_EQ(status.scenePath, job.plyPath);
  EXPECT_GT(status.splats, 0u);
  EXPECT_TRUE(status.hasLoss);
  ASSERT_FALSE(status.lossHistory.empty());
  EXPECT_EQ(status.lossHistory.front().step, 50);
  EXPECT_GT(status.elapsedSeconds, 0.0);

  // Images 0, 4 and 8 of twelve are held out and scored.
  ASSERT_TRUE(status.hasHeldOut);
  EXPECT_EQ(status.heldOutViews, 3);
  EXPECT_GT(status.heldOutPsnr, 20.0f);  // about 27.5 dB when written
  EXPECT_TRUE(hasLineStarting(log_, 1, "Held-out views (3): PSNR "));
  EXPECT_TRUE(hasLine(log_, 0, "Loaded 12 images at up to 96x72"));
  EXPECT_TRUE(hasLineStarting(log_, 0, "Focus region: "));
  EXPECT_TRUE(hasLine(log_, 1, "Wrote scene.ply"));
  EXPECT_TRUE(hasLine(log_, 1, "Wrote scene.splat"));
  // Scoring comes last, so nothing it may fail on can cost the scene files or the checkpoint.
  const long scored = lineIndex(log_, "Held-out views (3)");
  EXPECT_LT(lineIndex(log_, "Wrote scene.ply"), scored);
  EXPECT_LT(lineIndex(log_, "Wrote checkpoint.vesk"), scored);
  EXPECT_GE(lineIndex(log_, "Wrote checkpoint.vesk"), 0);

  const gs::SplatParams ply = gs::readSplatPly(job.plyPath);
  EXPECT_EQ(static_cast<std::uint64_t>(ply.count), status.splats);
  const std::string header = readText(job.plyPath).substr(0, 400);
  EXPECT_NE(header.find("\ncomment Quillane MCMC iteration 200\n"), std::string::npos) << header;
  EXPECT_EQ(fs::file_size(job.splatPath), 32u * status.splats);
  EXPECT_EQ(readLookJson(job.lookPath), gs::SceneLook{});

  // After 200 steps no splat of the ball is opaque yet, so there is no surface to build a collider
  // from: that is said, and carried in the status, while the scene files are there all the same.
  EXPECT_TRUE(hasLine(log_, 0, "Building the mesh collider (low detail)"));
  EXPECT_TRUE(hasLine(log_, 2, "No collider: the cameras saw no solid surface in the scene."));
  EXPECT_EQ(status.colliderFailure, "the cameras saw no solid surface in the scene");
  EXPECT_FALSE(fs::exists(job.colliderPath));

  const std::string report = readText(job.reportPath);
  EXPECT_EQ(report.rfind("==== ", 0), 0u) << report;
  EXPECT_NE(report.find("\nresult      Done\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nsteps       200 of 200"), std::string::npos) << report;
  EXPECT_NE(report.find("over 3 views\n"), std::string::npos) << report;

  // A second run appends a block of its own.
  job.options.iterations = 60;
  engine.startTraining(job);
  ASSERT_TRUE(waitForEnd(engine));
  const std::string twice = readText(job.reportPath);
  EXPECT_EQ(twice.substr(0, report.size()), report);
  EXPECT_NE(twice.find("==== ", report.size()), std::string::npos);
}

TEST_F(TrainingRun, PausesAndStopsWithAnExport) {
  TrainJob job = this->job(5000);
  job.evaluateHeldOut = false;
  Engine engine(gs::openVulkanContext(), &log_);
  engine.startTraining(job);
  ASSERT_TRUE(waitFor(engine, [](const TrainStatus& s) { return s.step >= 20; }));

  engine.setPaused(true);
  ASSERT_TRUE(waitFor(engine, [](const TrainStatus& s) { return s.state == TrainStatus::State::Paused; }));
  const std::int32_t pausedAt = engine.status().step;
  EXPECT_EQ(engine.status().text, "Paused");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(engine.status().step, pausedAt);
    EXPECT_TRUE(engine.isBusy());
  }

  engine.setPaused(false);
  ASSERT_TRUE(waitFor(engine, [&](const TrainStatus& s) { return s.step > pausedAt + 5; }));
  engine.stop();
  ASSERT_TRUE(waitForEnd(engine));

  const TrainStatus status = engine.status();
  EXPECT_EQ(status.state, TrainStatus::State::Stopped);
  EXPECT_EQ(status.text, "Stopped early (exported)");
  EXPECT_LT(status.step, 5000);
  EXPECT_EQ(status.scenePath, job.plyPath);
  EXPECT_FALSE(status.hasHeldOut);
  EXPECT_TRUE(hasLine(log_, 2, "Training stopped at step " + std::to_string(status.step) + "; exporting anyway."));
  EXPECT_TRUE(fs::exists(job.plyPath));
  const std::string header = readText(job.plyPath).substr(0, 400);
  EXPECT_NE(header.find("comment Quillane MCMC iteration " + std::to_string(status.step) + "\n"),
            std::string::npos);
  EXPECT_NE(readText(job.reportPath).find("\nresult      Stopped\n"), std::string::npos);
}

TEST_F(TrainingRun, StopWhileLoadingWritesNothing) {
  Engine engine(gs::openVulkanContext(), &log_);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine.post([released] { released.wait(); });
  const TrainJob job = this->job(300);
  engine.startTraining(job);
  engine.stop();
  release.set_value();
  ASSERT_TRUE(waitForEnd(engine));

  const TrainStatus status = engine.status();
  EXPECT_EQ(status.state, TrainStatus::State::Stopped);
  EXPECT_EQ(status.text, "Stopped while loading");
  EXPECT_TRUE(status.scenePath.empty());
  EXPECT_TRUE(hasLine(log_, 2, "Stopped while the dataset was loading \xE2\x80\x94 nothing was trained."));
  EXPECT_FALSE(fs::exists(output_));
}

// Until the first step, the status carries how far the images have loaded and, once that can be
// told, the time still needed; steps clear both. The last two images are held back so the load
// is seen part way.
TEST_F(TrainingRun, TheLoadIsInTheStatusUntilTheFirstStep) {
  const fs::path dataset = output_ / "dataset";
  fs::create_directories(output_);
  fs::copy(root_ / "dataset", dataset, fs::copy_options::recursive);
  std::vector<fs::path> images;  // the loader takes them in the model's order, by name
  for (const fs::directory_entry& entry : fs::directory_iterator(dataset / "images"))
    images.push_back(entry.path());
  std::sort(images.begin(), images.end());
  ASSERT_EQ(images.size(), 12u);
  Engine engine(gs::openVulkanContext(), &log_);
  HeldImage eleventh(images[10]), twelfth(images[11]);  // let go before the engine joins its worker
  TrainJob job = this->job(30);
  job.datasetFolder = dataset.string();
  engine.startTraining(job);
  const auto loadedTo = [&](int done) {
    return waitFor(engine, [&](const TrainStatus& s) {
      return s.text == "Loading images " + std::to_string(done) + "/12" || !isRunActive(s.state);
    });
  };

  ASSERT_TRUE(loadedTo(10));
  const auto heldFrom = std::chrono::steady_clock::now();
  TrainStatus status = engine.status();
  ASSERT_EQ(status.state, TrainStatus::State::Loading) << status.text;
  EXPECT_DOUBLE_EQ(status.stepFraction, 10.0 / 12);
  // The time left is told only once a load has gone on for 15 s: the rest is held that long.
  std::this_thread::sleep_until(heldFrom + 15s);
  eleventh.release();
  ASSERT_TRUE(loadedTo(11));
  status = engine.status();
  ASSERT_EQ(status.state, TrainStatus::State::Loading) << status.text;
  EXPECT_DOUBLE_EQ(status.stepFraction, 11.0 / 12);
  EXPECT_GT(status.firstStepEstimate, 0.0);

  // Every snapshot from here to the end: the share named by the text before the first step,
  // neither figure after it.
  twelfth.release();
  int snapshots = 0;
  std::string wrong;
  ASSERT_TRUE(waitFor(engine, [&](const TrainStatus& s) {
    ++snapshots;
    int done = 0, total = 0;
    const bool told = std::sscanf(s.text.c_str(), "Loading images %d/%d", &done, &total) == 2;
    const bool right = s.step > 0 ? s.stepFraction == -1.0 && s.firstStepEstimate == -1.0
                                  : !told || s.stepFraction == static_cast<double>(done) / total;
    if (!right && wrong.empty())
      wrong = s.text + " at step " + std::to_string(s.step) + ": " + std::to_string(s.stepFraction) +
              ", " + std::to_string(s.firstStepEstimate);
    return !isRunActive(s.state);
  }));
  EXPECT_EQ(wrong, "") << snapshots << " snapshots";
  status = engine.status();
  EXPECT_EQ(status.state, TrainStatus::State::Done) << status.text;
  EXPECT_EQ(status.step, 30);
}

// An older checkpoint goes only when the run was not asked to write one; a write that failed
// leaves it for the user to continue from. Old exposure corrections go when the run learns none.
TEST_F(TrainingRun, OlderCheckpointAndCorrections) {
  struct Case {
    const char* name;
    bool saveCheckpoint;
    bool kept;
  };
  for (const Case& c : {Case{"not asked to checkpoint", false, false}, Case{"asked to checkpoint", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output_);
    fs::create_directories(output_);
    TrainJob job = this->job(60);
    job.evaluateHeldOut = false;
    job.saveCheckpoint = c.saveCheckpoint;
    job.settings.sceneMatchPhoto = "view_003.png";
    std::ofstream(job.checkpointPath, std::ios::binary) << "an earlier run";
    // A folder where the checkpoint's temporary file would go makes its write fail.
    if (c.saveCheckpoint) fs::create_directories(job.checkpointPath + ".partial");
    std::ofstream(job.exposurePath, std::ios::binary) << "{}";
    log_.clear();

    Engine engine(gs::openVulkanContext(), &log_);
    engine.startTraining(job);
    ASSERT_TRUE(waitForEnd(engine));
    EXPECT_EQ(engine.status().state, TrainStatus::State::Done) << engine.status().text;

    EXPECT_EQ(fs::exists(job.checkpointPath), c.kept);
    if (c.kept) {
      EXPECT_EQ(readText(job.checkpointPath), "an earlier run");
    }
    EXPECT_EQ(hasLineStarting(log_, 2, "Could not write the checkpoint: "), c.saveCheckpoint);
    EXPECT_EQ(hasLine(log_, 0, "Removed checkpoint.vesk from an earlier run \xE2\x80\x94 it described a different scene."),
              !c.kept);
    EXPECT_FALSE(fs::exists(job.exposurePath));
    EXPECT_TRUE(hasLine(log_, 2,
                        "No exposure correction for view_003.png \xE2\x80\x94 the scene keeps the photos' average "
                        "colour. Matching a photo needs exposure compensation."));
  }
}

// The Train Gaussians stage on an imported reconstruction: COLMAP undistorts it, the engine
// trains it, and the project's output folder holds the scene, its look and the report.
TEST_F(TrainingRun, TheTrainStageTrainsAnImportedReconstruction) {
  Project project = importDataset((root_ / "dataset").string(), output_.string());
  project.training.iterations = 100;
  project.training.splatBudget = 3000;
  project.training.shDegree = 1;
  project.training.numDownscales = 1;
  project.training.evalMode = true;
  project.training.testEvery = 4;
  project.training.exportSplat = true;
  project.training.visualizerEnabled = false;

  Engine engine(gs::openVulkanContext(), &log_);
  Preferences preferences;
  Pipeline pipeline(engine, &log_, &preferences);
  std::promise<std::pair<bool, std::string>> finished;
  std::atomic<bool> called{false};
  pipeline.onFinished = [&](bool success, const std::string& message) {
    if (!called.exchange(true)) finished.set_value({success, message});
  };
  pipeline.openProject(project);
  ASSERT_TRUE(pipeline.run(Stage::Train, Stage::Train));
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(600s), std::future_status::ready);
  const auto [success, message] = result.get();
  const StageStatus stage = pipeline.status(Stage::Train);
  ASSERT_TRUE(success) << message << " / " << stage.text;
  EXPECT_EQ(stage.state, StageState::Done);
  EXPECT_NE(stage.text.find(" splats, PSNR "), std::string::npos) << stage.text;
  EXPECT_EQ(stage.progress, 1.0f);

  EXPECT_EQ(engine.status().state, TrainStatus::State::Done);
  EXPECT_TRUE(fs::exists(scenePlyPath(project.folder)));
  EXPECT_TRUE(fs::exists(sceneSplatPath(project.folder)));
  EXPECT_TRUE(fs::exists(lookJsonPath(project.folder)));
  EXPECT_NE(readText(trainingLogPath(project.folder)).find("\nsteps       100 of 100"), std::string::npos);
}

// A run that saved its checkpoint is continued by a second one: it starts at the saved step,
// trains to the new iteration count and appends a report block that says so.
TEST_F(TrainingRun, ContinuesFromItsCheckpoint) {
  TrainJob job = this->job(60);
  job.evaluateHeldOut = false;
  job.saveCheckpoint = true;
  Engine engine(gs::openVulkanContext(), &log_);
  engine.startTraining(job);
  ASSERT_TRUE(waitForEnd(engine));
  ASSERT_EQ(engine.status().state, TrainStatus::State::Done) << engine.status().text;
  EXPECT_TRUE(hasLine(log_, 1, "Wrote checkpoint.vesk (step 60)"));
  const std::string first = readText(job.reportPath);

  job.options.iterations = 100;
  job.resumeFrom = job.checkpointPath;
  engine.startTraining(job);
  ASSERT_TRUE(waitForEnd(engine));
  const TrainStatus status = engine.status();
  ASSERT_EQ(status.state, TrainStatus::State::Done) << status.text;
  EXPECT_EQ(status.step, 100);
  EXPECT_EQ(status.resumedFrom, 60);
  EXPECT_TRUE(hasLineStarting(log_, 0, "Continuing from the checkpoint at step 60 ("));
  EXPECT_TRUE(hasLine(log_, 1, "Wrote checkpoint.vesk (step 100)"));
  const std::string both = readText(job.reportPath);
  ASSERT_EQ(both.substr(0, first.size()), first);
  const std::string second = both.substr(first.size());
  EXPECT_NE(second.find("==== "), std::string::npos) << second;
  EXPECT_NE(second.find("\nsteps       100 of 100 (continued from step 60)\n"), std::string::npos) << second;
}

TEST_F(TrainingRun, AMissingDatasetFailsWithoutAReport) {
  TrainJob job = this->job(60);
  job.datasetFolder = (output_ / "nothing here").string();
  Engine engine(gs::openVulkanContext(), &log_);
  engine.startTraining(job);
  ASSERT_TRUE(waitForEnd(engine));
  const TrainStatus status = engine.status();
  EXPECT_EQ(status.state, TrainStatus::State::Failed);
  EXPECT_TRUE(hasLine(log_, 3, "Training failed: " + status.text));
  EXPECT_FALSE(fs::exists(job.reportPath));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The viewer follows a run: frames of the training splats while it trains, and the trained splats stay on screen afterwards and are set aside, not re-read.
TEST_F(TrainingRun, TheViewerFollowsTheRun) {
  TrainJob job = this->job(150);
  job.options.technique = gs::Technique::Vanilla;
  Engine engine(gs::openVulkanContext(), &log_);
  gs::ViewCamera camera;
  camera.width = 64;
  camera.height = 48;
  camera.fx = camera.fy = 60.0f;
  camera.cx = 32.0f;
  camera.cy = 24.0f;
  camera.translation = {0.0f, 0.0f, 4.0f};
  engine.startTraining(job);
  ASSERT_TRUE(waitFor(engine, [](const TrainStatus& s) {
    return s.state == TrainStatus::State::Training || !isRunActive(s.state);
  }));
  ViewerFrame frame;
  std::uint64_t frames = 0;
  while (isRunActive(engine.status().state)) {
    engine.setViewCamera(camera);
    if (engine.latestFrame(frame, frame.serial)) ++frames;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(engine.status().state, TrainStatus::State::Done) << engine.status().text;
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(frame.width, 64);
  ViewInfo info = engine.viewInfo();
  EXPECT_EQ(info.kind, ViewKind::Training);
  EXPECT_EQ(info.text, "ball");
  EXPECT_EQ(info.count, engine.status().splats);

  // After the run the trainer draws; the sparse cloud sets its splats aside, and the trained
  // file comes back from that stash without being read.
  const std::uint64_t before = frame.serial;
  ASSERT_TRUE([&] {
    engine.setViewCamera(camera);
    for (int i = 0; i < 2000 && !engine.latestFrame(frame, before); ++i) std::this_thread::sleep_for(5ms);
    return frame.serial > before;
  }());
  gs::colmap::Points cloud;
  cloud.positions = {0, 0, 0};
  cloud.colours = {255, 255, 255};
  engine.showSparse(cloud, 1.0f);
  engine.showSplatFile(job.plyPath);
  ASSERT_TRUE(waitFor(engine, [&](const TrainStatus&) {
    return engine.viewInfo().kind == ViewKind::Splats && !engine.sceneLoading();
  }));
  EXPECT_EQ(engine.viewInfo().count, info.count);
  EXPECT_FALSE(hasLineStarting(log_, 0, "Loaded " + std::to_string(info.count) + " splats"));
}

}  // namespace
}  // namespace vesk
