/*
 * Exercises the run logic of Pipeline: which stages run, in what order, and what status, message
 * and log lines a run leaves when it succeeds, fails, is cancelled or is destroyed half way. Most
 * tests hand the pipeline scripted stage bodies, so a stage only does what the test tells it to,
 * and Signal objects line the worker up with the test thread. A test calls make(), then
 * openProject(), then run(), and reads the recorded result only after waitFinished(). The last
 * tests check what opening a project folder restores from disk and how the pipeline's own stage
 * bodies report bad input.
 */
#include "pipeline/pipeline.h"

#include "core/log_store.h"
#include "core/preferences.h"
#include "core/project_file.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The three UTF-8 bytes of an em dash, escaped so that the expected log texts don't depend on how
// the compiler reads this source file.
const std::string kDash = "\xE2\x80\x94";

gs::VulkanContext& gpu() { return gs::openVulkanContext(); }

// Creates the missing parent folders first, since an ofstream cannot, and replaces an existing
// file. Binary mode keeps the line ends exactly as given.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A text COLMAP model with one camera and the named images.
void writeModel(const std::string& folder, const std::vector<std::string>& names) {
  // The camera line gives id, model, width, height, two focal lengths and the centre, here 32, 24
  // for a 64 by 48 image. Every image refers to this camera by its id 1.
  const fs::path dir = pathFromUtf8(folder);
  writeText(dir / "cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n");
  std::string images;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An image takes two lines in this format, its pose and its 2D points, so the empty second
    // line must stay. The first name becomes "1 1 0 0 0 0 0 0 1 f00001.jpg": id 1, no rotation,
    // translation 0 0 0, camera 1. Later images move one unit along z each.
    images += std::to_string(i + 1) + " 1 0 0 0 0 0 " + std::to_string(i) + " 1 " + names[i] + "\n\n";
  }
  writeText(dir / "images.txt", images);
  writeText(dir / "points3D.txt", "");
}

// Numbers from 1 with five digits and puts the tag before the extension, so frameNames(2,
// "_lens0_c") gives f00001_lens0_c.jpg and f00002_lens0_c.jpg.
std::vector<std::string> frameNames(int count, const char* tag = "") {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d%s.jpg", i, tag);
    names.push_back(name);
  }
  return names;
}

// Set once, waited for with a bound so that a fault fails the test instead of hanging it.
class Signal {
 public:
  // The flag stays up until reset(), so a set() that comes before the wait() is not lost.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false when 30 seconds pass without a set(). The predicate also covers spurious
  // wake-ups.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [this] { return set_; });
  }
  // Needed before a Signal is used for a second run; otherwise wait() would return at once on the
  // flag of the first.
  void reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Stage bodies a test scripts: each records that it ran, then does what the test asked.
struct Script {
  using Action = std::function<void(Pipeline&)>;
  // Guards ran, which the worker appends to while the test may be reading it through stages().
  // Tests that touch ran or actions directly do so before they start a run.
  std::mutex mutex;
  std::vector<Stage> ran;
  std::map<Stage, Action> actions;

  // The returned body holds a pointer to this Script, so the Script has to outlive the pipeline
  // that runs it.
  Pipeline::StageBody body() {
    return [this](Pipeline& pipeline, Stage stage, const Project&) {
      Action action;
      {
        // The action is copied under the lock but called after it is released. An action may block
        // for a long time, and stages() must still be able to take the lock meanwhile.
        std::lock_guard lock(mutex);
        ran.push_back(stage);
        if (actions.count(stage)) action = actions[stage];
      }
      if (action) {
        action(pipeline);
      } else {
        // Without a scripted action the stage reports itself done, as a successful body would.
        pipeline.setStatus(stage, StageState::Done, std::string(stageName(stage)) + " done", -1.0f);
      }
    };
  }
  std::vector<Stage> stages() {
    std::lock_guard lock(mutex);
    return ran;
  }
};

// Blocks a stage until the pipeline's cancel flag is set; entered tells the test it runs.
Script::Action waitForCancel(Signal& entered) {
  // Holds a reference to the Signal, which must live until the stage has ended. The action returns
  // normally once the flag is seen; a test that wants the stage to end by exception throws after
  // calling it.
  return [&entered](Pipeline& pipeline) {
    entered.set();
    while (!pipeline.cancelRequested()) std::this_thread::sleep_for(1ms);
  };
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep the folders of tests that run side by side apart.
    root_ = fs::temp_directory_path() /
            ("quillane-pipeline-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The clip is only named here and never created, so a stage that really opens it fails.
    project_.name = "yard";
    project_.folder = utf8FromPath(root_);
    project_.inputs.push_back({utf8FromPath(root_ / "clip.mp4"), InputKind::Video});
  }
  void TearDown() override {
    // The pipeline goes first, while the folder and the members its callback writes to still
    // exist. Left to the destructor, finished_ and message_ would go before pipeline_, because
    // they are declared after it.
    pipeline_.reset();
    std::error_code error;
    fs::remove_all(root_, error);
  }

  // Replaces any earlier pipeline, which lets a test loop over cases with a new one each time. The
  // log, the script and the recorded results carry over between cases. With scripted false the
  // body is empty and the pipeline uses its own stage bodies.
  Pipeline& make(bool scripted = true) {
    pipeline_ = std::make_unique<Pipeline>(engine_, &log_, &preferences_,
                                           scripted ? script_.body() : Pipeline::StageBody{});
    pipeline_->onFinished = [this](bool success, const std::string& message) {
      {
        // The results are written before finished_ is set, so a test that has returned from the
        // wait sees all three of them.
        std::lock_guard lock(finishedMutex_);
        ++finishedCalls_;
        success_ = success;
        message_ = message;
      }
      finished_.set();
    };
    return *pipeline_;
  }

  // Waits for the completion callback and the running flag to drop.
  void waitFinished() {
    // The callback comes from inside the run, so isRunning() can still be true just after it.
    // Waiting for both means the next call on the pipeline isn't refused as made during a run.
    ASSERT_TRUE(finished_.wait());
    while (pipeline_->isRunning()) std::this_thread::sleep_for(1ms);
  }

  // Wants the whole text and the level to match. In these tests failures are expected at level 3,
  // cancellations and cleared queues at level 2.
  bool logged(std::int32_t level, const std::string& text) {
    for (const LogLine& line : log_.recentLines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }

  // Looks for a part of a line at any level, which suits checks that something was not logged.
  bool loggedContaining(const std::string& part) {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Members below are destroyed in reverse order, so their order matters: the engine keeps a
  // pointer to log_, and the pipeline uses the engine, log, preferences and script declared before
  // it.
  fs::path root_;
  Project project_;
  LogStore log_{1000};
  Preferences preferences_;
  Engine engine_{gpu(), &log_};
  Script script_;
  std::unique_ptr<Pipeline> pipeline_;
  Signal finished_;
  std::mutex finishedMutex_;
  // Counts the calls so that a test can tell one completion from two. The fixture lives through
  // all cases of a test, so a loop that checks the count has to set it back to 0.
  int finishedCalls_ = 0;
  bool success_ = false;
  std::string message_;
};

// A value outside the three stages gives an empty string and not a null pointer, which
// EXPECT_STREQ would tell apart.
TEST_F(PipelineTest, StageNames) {
  EXPECT_STREQ(stageName(Stage::Frames), "Prepare frames");
  EXPECT_STREQ(stageName(Stage::Sparse), "Sparse reconstruction");
  EXPECT_STREQ(stageName(Stage::Train), "Train Gaussians");
  EXPECT_STREQ(stageName(static_cast<Stage>(3)), "");
}

// The second case asks for an end that lies before the start, from Sparse to Frames: the starting
// stage still runs, and nothing else does.
TEST_F(PipelineTest, RunsTheQueuedStagesInOrder) {
  struct Case { Stage from, to; std::vector<Stage> ran; };
  for (const Case& c : {Case{Stage::Frames, Stage::Train, {Stage::Frames, Stage::Sparse, Stage::Train}},
                        Case{Stage::Sparse, Stage::Frames, {Stage::Sparse}},
                        Case{Stage::Train, Stage::Train, {Stage::Train}},
                        Case{Stage::Frames, Stage::Sparse, {Stage::Frames, Stage::Sparse}}}) {
    SCOPED_TRACE(std::string(stageName(c.from)) + " to " + stageName(c.to));
    // Both are left over from the case before: without the reset, waitFinished() could return on
    // the old completion.
    script_.ran.clear();
    finished_.reset();
    Pipeline& pipeline = make();
    pipeline.openProject(project_);
    ASSERT_TRUE(pipeline.run(c.from, c.to));
    waitFinished();
    EXPECT_EQ(script_.stages(), c.ran);
    EXPECT_TRUE(success_);
    EXPECT_EQ(message_, "Done");
    EXPECT_EQ(finishedCalls_, 1);
    EXPECT_FALSE(pipeline.currentStage().active);
    EXPECT_EQ(pipeline.currentStage().stage, c.ran.back());
    for (Stage s : {Stage::Frames, Stage::Sparse, Stage::Train}) EXPECT_FALSE(pipeline.isQueued(s));
    finishedCalls_ = 0;
  }
}

TEST_F(PipelineTest, RefusesToRunWhileRunningOrWithoutAProject) {
  Pipeline& pipeline = make();
  EXPECT_FALSE(pipeline.run(Stage::Frames, Stage::Train));
  EXPECT_FALSE(pipeline.hasProject());
  // The inner catch checks the message and throws the same exception on, so that EXPECT_THROW
  // still sees its type.
  EXPECT_THROW(
      {
        try {
          (void)pipeline.project();
        } catch (const std::logic_error& error) {
          EXPECT_STREQ(error.what(), "no project");
          throw;
        }
      },
      std::logic_error);

  Signal entered;
  // Keeps Frames running while the calls below are refused. The body returns normally after the
  // cancel, and Sparse must still not start.
  script_.actions[Stage::Frames] = waitForCancel(entered);
  pipeline.openProject(project_);
  ASSERT_TRUE(pipeline.run(Stage::Frames, Stage::Sparse));
  ASSERT_TRUE(entered.wait());
  EXPECT_TRUE(pipeline.isRunning());
  // A refused run() leaves the queue alone: Sparse stays queued and Train isn't added.
  EXPECT_FALSE(pipeline.run(Stage::Train, Stage::Train));
  EXPECT_TRUE(pipeline.isQueued(Stage::Sparse));
  EXPECT_FALSE(pipeline.isQueued(Stage::Train));
  // Opening and closing are both refused with the same error while a stage runs, and the project
  // stays open.
  for (const auto& attempt : {std::function<void()>([&] { pipeline.openProject(project_); }),
                              std::function<void()>([&] { pipeline.closeProject(); })}) {
    try {
      attempt();
      ADD_FAILURE() << "accepted while running";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Finish or cancel the running stage first.");
    }
  }
  EXPECT_TRUE(pipeline.hasProject());
  pipeline.cancel();
  waitFinished();
  EXPECT_EQ(script_.stages(), std::vector<Stage>{Stage::Frames});
}

// With an imported reconstruction the first two stages have nothing to do. A run from Frames to
// Train only runs Train, and one from Frames to Sparse runs no stage at all yet still finishes as
// a success.
TEST_F(PipelineTest, ImportedReconstructionSkipsToTraining) {
  project_.externalDataset = utf8FromPath(root_ / "imported");
  writeModel(utf8FromPath(root_ / "imported" / "sparse" / "0"), frameNames(3));
  struct Case { Stage to; std::vector<Stage> ran; };
  for (const Case& c : {Case{Stage::Train, {Stage::Train}}, Case{Stage::Sparse, {}}}) {
    SCOPED_TRACE(stageName(c.to));
    script_.ran.clear();
    finished_.reset();
    Pipeline& pipeline = make();
    pipeline.openProject(project_);
    // Kept to compare with after the run, as skipped stages must not lose their imported status.
    const StageStatus framesBefore = pipeline.status(Stage::Frames);
    const StageStatus sparseBefore = pipeline.status(Stage::Sparse);
    EXPECT_EQ(framesBefore, (StageStatus{StageState::Imported, "Using an existing reconstruction", -1.0f}));
    EXPECT_EQ(sparseBefore, (StageStatus{StageState::Imported, "3 cameras (imported)", -1.0f}));
    ASSERT_TRUE(pipeline.run(Stage::Frames, c.to));
    waitFinished();
    EXPECT_EQ(script_.stages(), c.ran);
    EXPECT_TRUE(success_);
    EXPECT_EQ(message_, "Done");
    EXPECT_EQ(pipeline.status(Stage::Frames), framesBefore);
    EXPECT_EQ(pipeline.status(Stage::Sparse), sparseBefore);
  }
}

// Frames ends well, Sparse throws, and Train, still queued, must never start. The text of the
// exception becomes the status text, the completion message and the end of the log line.
TEST_F(PipelineTest, AFailureEndsTheRunAndClearsTheQueue) {
  script_.actions[Stage::Sparse] = [](Pipeline&) {
    throw std::runtime_error("COLMAP placed no camera.");
  };
  Pipeline& pipeline = make();
  pipeline.openProject(project_);
  ASSERT_TRUE(pipeline.run(Stage::Frames, Stage::Train));
  waitFinished();
  EXPECT_EQ(script_.stages(), (std::vector<Stage>{Stage::Frames, Stage::Sparse}));
  EXPECT_EQ(pipeline.status(Stage::Sparse),
            (StageStatus{StageState::Failed, "COLMAP placed no camera.", -1.0f}));
  EXPECT_FALSE(success_);
  EXPECT_EQ(message_, "COLMAP placed no camera.");
  EXPECT_FALSE(pipeline.isQueued(Stage::Train));
  EXPECT_TRUE(logged(3, "Sparse reconstruction failed: COLMAP placed no camera."));
  EXPECT_TRUE(logged(2, "Sparse reconstruction did not finish " + kDash + " the queue was cleared."));
  // The failure line comes before the queue line.
  const std::vector<LogLine> lines = log_.recentLines();
  ASSERT_GE(lines.size(), 2u);
  // The two lines must also be the last ones, so nothing may be logged after the queue line.
  EXPECT_EQ(lines[lines.size() - 2].level, 3);
  EXPECT_EQ(lines.back().level, 2);
}

TEST_F(PipelineTest, CancelEndsTheStageAsCancelledWithoutTheQueueWarning) {
  Signal entered;
  // Reports a cancel the way a cooperative stage does, by throwing Cancelled once it has seen the
  // flag.
  script_.actions[Stage::Sparse] = [&](Pipeline& pipeline) {
    waitForCancel(entered)(pipeline);
    throw Cancelled();
  };
  Pipeline& pipeline = make();
  pipeline.openProject(project_);
  ASSERT_TRUE(pipeline.run(Stage::Sparse, Stage::Train));
  ASSERT_TRUE(entered.wait());
  EXPECT_TRUE(pipeline.isQueued(Stage::Train));
  EXPECT_TRUE(pipeline.currentStage().active);
  EXPECT_EQ(pipeline.currentStage().stage, Stage::Sparse);
  EXPECT_EQ(pipeline.status(Stage::Sparse).state, StageState::Running);
  pipeline.cancel();
  // Checked before waitFinished() because cancel() itself empties the queue, without waiting for
  // the stage to react.
  EXPECT_FALSE(pipeline.isQueued(Stage::Train));  // at once
  waitFinished();
  EXPECT_EQ(script_.stages(), std::vector<Stage>{Stage::Sparse});
  EXPECT_EQ(pipeline.status(Stage::Sparse), (StageStatus{StageState::NotRun, "Cancelled", -1.0f}));
  EXPECT_FALSE(success_);
  EXPECT_EQ(message_, "Cancelled");
  EXPECT_TRUE(logged(2, "Sparse reconstruction cancelled"));
  EXPECT_FALSE(loggedContaining("did not finish"));
}

// In both cases cancel() arrives while Frames runs; they differ in what the body does after it.
// The status and the completion message are checked apart because they can differ: the thrown text
// reaches the message while the status only says "Cancelled".
TEST_F(PipelineTest, CancelCountsWhateverTheStageDoesNext) {
  struct Case { const char* name; Script::Action after; std::string message; StageStatus status; };
  const StageStatus bodyStatus{StageState::Done, "12 frames", -1.0f};
  const std::vector<Case> cases = {
      // A body that returns normally keeps its own status; the run still reports a cancel.
      {"returns", [&](Pipeline& p) { p.setStatus(Stage::Frames, bodyStatus.state, bodyStatus.text, -1.0f); },
       "Cancelled", bodyStatus},
      // Any exception while the flag is set is a cancellation, not a failure.
      {"throws", [](Pipeline&) { throw std::runtime_error("ffmpeg ended with code 255"); },
       "ffmpeg ended with code 255", StageStatus{StageState::NotRun, "Cancelled", -1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.ran.clear();
    finished_.reset();
    Signal entered;
    // The action refers to entered and c, which belong to this round of the loop, so
    // waitFinished() has to come before the round ends.
    script_.actions[Stage::Frames] = [&](Pipeline& pipeline) {
      waitForCancel(entered)(pipeline);
      c.after(pipeline);
    };
    Pipeline& pipeline = make();
    pipeline.openProject(project_);
    ASSERT_TRUE(pipeline.run(Stage::Frames, Stage::Train));
    ASSERT_TRUE(entered.wait());
    pipeline.cancel();
    waitFinished();
    EXPECT_EQ(script_.stages(), std::vector<Stage>{Stage::Frames});
    EXPECT_FALSE(success_);
    EXPECT_EQ(message_, c.message);
    EXPECT_EQ(pipeline.status(Stage::Frames), c.status);
    EXPECT_FALSE(loggedContaining("failed:"));
  }
}

// Nobody calls cancel() here, so Sparse is still queued when Frames gives up. That is why the
// queue warning is expected, unlike after a cancel(), which has emptied the queue already.
TEST_F(PipelineTest, ACancelledStageThatSaysSoOnItsOwnClearsTheQueue) {
  script_.actions[Stage::Frames] = [](Pipeline&) { throw Cancelled(); };
  Pipeline& pipeline = make();
  pipeline.openProject(project_);
  ASSERT_TRUE(pipeline.run(Stage::Frames, Stage::Sparse));
  waitFinished();
  EXPECT_EQ(pipeline.status(Stage::Frames), (StageStatus{StageState::NotRun, "Cancelled", -1.0f}));
  EXPECT_TRUE(logged(2, "Prepare frames did not finish " + kDash + " the queue was cleared."));
}

// Two pairs of signals hold Frames and then Sparse in place, so each edit happens at a known point
// of the run. The queue can only be changed while a stage runs, and only for stages that come
// after it.
TEST_F(PipelineTest, QueueEditsWhileAStageRuns) {
  Pipeline& pipeline = make();
  pipeline.openProject(project_);
  pipeline.toggleQueued(Stage::Train);  // idle: nothing changes
  EXPECT_FALSE(pipeline.isQueued(Stage::Train));
  EXPECT_FALSE(pipeline.runsBefore(Stage::Train));

  Signal framesEntered, framesGo, sparseEntered, sparseGo;
  script_.actions[Stage::Frames] = [&](Pipeline&) {
    framesEntered.set();
    EXPECT_TRUE(framesGo.wait());
  };
  script_.actions[Stage::Sparse] = [&](Pipeline&) {
    sparseEntered.set();
    EXPECT_TRUE(sparseGo.wait());
  };
  ASSERT_TRUE(pipeline.run(Stage::Frames, Stage::Sparse));
  ASSERT_TRUE(framesEntered.wait());
  EXPECT_TRUE(pipeline.runsBefore(Stage::Train));
  EXPECT_FALSE(pipeline.runsBefore(Stage::Frames));
  pipeline.toggleQueued(Stage::Train);  // after the running stage: queued
  EXPECT_TRUE(pipeline.isQueued(Stage::Train));
  pipeline.toggleQueued(Stage::Sparse);  // a queued stage comes off
  EXPECT_FALSE(pipeline.isQueued(Stage::Sparse));
  // Sparse goes back on after Train was queued, yet the last check expects it to run before Train:
  // the order follows the stages, not the order of queueing.
  pipeline.toggleQueued(Stage::Sparse);
  EXPECT_TRUE(pipeline.isQueued(Stage::Sparse));
  framesGo.set();
  ASSERT_TRUE(sparseEntered.wait());
  pipeline.toggleQueued(Stage::Frames);  // before the running stage: nothing changes
  EXPECT_FALSE(pipeline.isQueued(Stage::Frames));
  sparseGo.set();
  waitFinished();
  EXPECT_EQ(script_.stages(), (std::vector<Stage>{Stage::Frames, Stage::Sparse, Stage::Train}));
}

TEST_F(PipelineTest, DestroyingWhileRunningCancelsAndJoins) {
  Signal entered;
  script_.actions[Stage::Frames] = [&](Pipeline& pipeline) {
    waitForCancel(entered)(pipeline);
    throw Cancelled();
  };
  Pipeline& pipeline = make();
  pipeline.openProject(project_);
  ASSERT_TRUE(pipeline.run(Stage::Frames, Stage::Train));
  ASSERT_TRUE(entered.wait());
  // Destroying the pipeline has to cancel the blocked stage and wait for the worker. The callback
  // has therefore run by the next line, exactly once, and the results can be read without waiting
  // on finished_.
  pipeline_.reset();
  EXPECT_EQ(finishedCalls_, 1);
  EXPECT_FALSE(success_);
  EXPECT_EQ(script_.stages(), std::vector<Stage>{Stage::Frames});
}

// Reached without a capture: the callback below must not touch its own closure once the
// poller may have cleared it.
std::weak_ptr<int> gCallbackToken;
// These flags order the two threads: the callback reports that it was entered, the test clears
// onFinished and says so, and the callback then looks at the token and reports that it is leaving.
std::atomic<bool> gCallbackEntered{false};
std::atomic<bool> gCallbackCleared{false};
// Starts as false, so the test passes only if the callback really found its token alive.
std::atomic<bool> gClosureOutlivedItsCall{false};
std::atomic<bool> gCallbackLeft{false};

// The closure owns a shared token, and a weak pointer to it tells whether the closure still
// exists. The worker has to call a copy of the callback, or otherwise keep it alive, for the token
// to survive the clearing of onFinished.
TEST_F(PipelineTest, ClearingTheCallbackAsSoonAsTheRunEndsLeavesTheWorkerItsClosure) {
  Pipeline& pipeline = make();
  auto token = std::make_shared<int>(1);
  gCallbackToken = token;
  // Takes the place of the callback set by make(), so finished_ is never set here and the test
  // polls the global flags.
  pipeline.onFinished = [token](bool, const std::string&) {
    gCallbackEntered.store(true);
    // Still inside the call, as a poller that has seen "done" clears the callback.
    for (int i = 0; i < 30000 && !gCallbackCleared.load(); ++i) std::this_thread::sleep_for(1ms);
    // Asks the global weak pointer, not the captured token, which would be gone if the closure had
    // been destroyed.
    gClosureOutlivedItsCall.store(!gCallbackToken.expired());
    gCallbackLeft.store(true);
  };
  // Drops the test's own reference; from here on only copies of the closure keep the token alive.
  token.reset();
  pipeline.openProject(project_);
  ASSERT_TRUE(pipeline.run(Stage::Frames, Stage::Frames));
  while (!gCallbackEntered.load()) std::this_thread::sleep_for(1ms);
  // Done while the worker is still inside the callback, which waits for gCallbackCleared before it
  // goes on.
  pipeline.onFinished = nullptr;
  gCallbackCleared.store(true);
  while (!gCallbackLeft.load()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gClosureOutlivedItsCall.load());
}

TEST_F(PipelineTest, UpdateProjectEditsAndSaves) {
  Pipeline& pipeline = make();
  pipeline.updateProject([](Project& p) { p.name = "unused"; });  // no project: nothing
  pipeline.openProject(project_);
  pipeline.updateProject([](Project& p) { p.excludedFrames = {"f00003.jpg"}; });
  EXPECT_EQ(pipeline.project().excludedFrames, std::vector<std::string>{"f00003.jpg"});
  // Reads the project back from its folder, which shows that the edit was saved and not only kept
  // in memory.
  EXPECT_EQ(loadProject(project_.folder).excludedFrames, std::vector<std::string>{"f00003.jpg"});

  // A failing edit is logged and kept from the caller; what it changed stays.
  pipeline.updateProject([](Project& p) {
    // Changes the project before it throws, to show that a failed edit isn't rolled back in
    // memory.
    p.lensSize = 1920;
    throw std::runtime_error("The lens size does not fit.");
  });
  EXPECT_TRUE(logged(3, "The lens size does not fit."));
  EXPECT_EQ(pipeline.project().lensSize, 1920);

  pipeline.closeProject();
  EXPECT_FALSE(pipeline.hasProject());
  EXPECT_EQ(pipeline.status(Stage::Frames), StageStatus{});
}

// The caller keeps the number of the last solve it saw, and latestReconstruction() moves it on
// when it hands one out. Asking again with the same number gives false until the next publish, so
// a poller copies each solve once.
TEST_F(PipelineTest, PublishedSolveIsHandedOutOncePerChange) {
  Pipeline& pipeline = make();
  gs::colmap::Reconstruction model;
  model.images.push_back({});
  model.images.back().name = "f00001.jpg";
  std::uint64_t seen = 0;
  gs::colmap::Reconstruction out;
  EXPECT_FALSE(pipeline.latestReconstruction(seen, out));
  pipeline.publishReconstruction(model);
  EXPECT_TRUE(pipeline.latestReconstruction(seen, out));
  EXPECT_EQ(out, model);
  EXPECT_FALSE(pipeline.latestReconstruction(seen, out));
  model.images.push_back({});
  pipeline.publishReconstruction(model);
  EXPECT_TRUE(pipeline.latestReconstruction(seen, out));
  EXPECT_EQ(out.images.size(), 2u);
}

// Each case builds a project folder by hand and opens it without running anything, so the statuses
// can only come from the files. The model field tells whether a trainable dataset model was found,
// which shows as a disk model serial of 1 instead of 0.
TEST_F(PipelineTest, OpeningRestoresStatusesFromTheFolder) {
  const std::string dataset = datasetDir(project_.folder);
  const std::string frames = framesDir(project_.folder);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    StageStatus frames, sparse, train;
    bool model;
  };
  const StageStatus notRun{StageState::NotRun, "Not run", -1.0f};
  const std::vector<Case> cases = {
      {"empty", [] {}, notRun, notRun, notRun, false},
      {"built",
       [&] {
         // Empty files are enough, as frames are counted without reading them. The hidden picture
         // and the text file added next must not count, so the status says 120.
         for (const std::string& name : frameNames(120)) writeText(pathFromUtf8(frames) / name, "");
         writeText(pathFromUtf8(frames) / ".hidden.jpg", "");
         writeText(pathFromUtf8(frames) / "notes.txt", "");
         writeModel(dataset + "/sparse/0", frameNames(118));
         writeText(pathFromUtf8(scenePlyPath(project_.folder)), "ply\n");
       },
       {StageState::Done, "120 frames", -1.0f}, {StageState::Done, "118 images registered", -1.0f},
       {StageState::Done, "scene.ply exported", -1.0f}, true},
      {"lens views",
       [&] {
         std::vector<std::string> names;
         // Five views of each of two frames make ten images, which the status must count as "2
         // frames" and "10 views".
         for (const char* tag : {"_lens0_c", "_lens0_l", "_lens0_r", "_lens0_u", "_lens0_d"}) {
           for (const std::string& name : frameNames(2, tag)) names.push_back(name);
         }
         writeModel(dataset + "/sparse/0", names);
       },
       notRun, {StageState::Done, "2 frames \xC2\xB7 10 views registered", -1.0f}, notRun, true},
      {"speedmap dataset",
       [&] {
         writeModel(dataset + "/sparse/0", frameNames(4));
         // The presence of this empty file alone marks the dataset as a speedmap solve and changes
         // the status text.
         writeText(pathFromUtf8(speedmapTxtPath(project_.folder)), "");
       },
       notRun, {StageState::Done, "Speedmap check on disk \xC2\xB7 a rough solve for testing", -1.0f},
       notRun, true},
      {"speedmap model only",
       [&] {
         project_.sparse.solver = SolverKind::Speedmap;
         writeModel(speedmapDir(project_.folder) + "/sparse/0", frameNames(4));
       },
       notRun, {StageState::Done, "Speedmap check on disk \xC2\xB7 for checking coverage only", -1.0f},
       notRun, false},
      // Without a dataset a COLMAP solve left in colmap/sparse is not a trainable model yet.
      {"colmap solve without a dataset",
       [&] { writeModel(sparseDir(project_) + "/0", frameNames(4)); },
       notRun, notRun, notRun, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // One case switches the solver to Speedmap, and project_ is shared by all of them, so every
    // round starts from Colmap again.
    project_.sparse.solver = SolverKind::Colmap;
    c.prepare();
    Pipeline& pipeline = make();
    pipeline.openProject(project_);
    EXPECT_EQ(pipeline.status(Stage::Frames), c.frames);
    EXPECT_EQ(pipeline.status(Stage::Sparse), c.sparse);
    EXPECT_EQ(pipeline.status(Stage::Train), c.train);
    EXPECT_EQ(pipeline.diskModelSerial(), c.model ? 1u : 0u);
  }
}

// The stages' own bodies: work that is not built yet fails the stage, never passes as done.
TEST_F(PipelineTest, OwnStageBodiesReportWhatWentWrongAsFailures) {
  // Each case leaves out one thing its stage needs: the inputs, the clip itself, the frames, the
  // solve, or the pictures that a solve names. The exact flag is off where only part of the
  // message is fixed.
  struct Case {
    const char* name;
    Stage stage;
    std::function<void()> prepare;
    std::string message;  // exact, or the part that must appear
    bool exact;
  };
  const std::vector<Case> cases = {
      {"frames without inputs", Stage::Frames, [&] { project_.inputs.clear(); },
       "The project has no input media.", true},
      {"frames of a missing clip", Stage::Frames, [] {}, "Could not read video metadata from", false},
      {"sparse without frames", Stage::Sparse, [] {},
       "There are no frames to solve. Run the Frames stage first.", false},
      {"train without a solve", Stage::Train, [] {},
       "There is no camera solve to train from. Run Camera solve first.", true},
      {"train without images", Stage::Train,
       [&] { writeModel(datasetDir(project_.folder) + "/sparse/0", frameNames(3)); },
       "None of the dataset's images could be read", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The first case clears the inputs, so they are set again before each prepare().
    project_.inputs = {{utf8FromPath(root_ / "clip.mp4"), InputKind::Video}};
    c.prepare();
    finished_.reset();
    Pipeline& pipeline = make(false);
    pipeline.openProject(project_);
    ASSERT_TRUE(pipeline.run(c.stage, c.stage));
    waitFinished();
    EXPECT_FALSE(success_);
    const StageStatus status = pipeline.status(c.stage);
    EXPECT_EQ(status.state, StageState::Failed);
    if (c.exact) {
      EXPECT_EQ(status.text, c.message);
    } else {
      EXPECT_NE(status.text.find(c.message), std::string::npos) << status.text;
    }
    // The reason shown on the stage and the one given to the callback must be the same text.
    EXPECT_EQ(message_, status.text);
  }
}

}  // namespace
}  // namespace vesk
