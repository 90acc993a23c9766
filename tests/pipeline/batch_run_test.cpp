/*
 * Runs the batch thread from start to end against a real engine and pipeline whose stages are
 * replaced by a short script. The script notes each stage it is asked for, can hold a Train stage
 * open, fails on request and puts a result in the engine's status, from which the item's note is
 * made. Tests queue projects, start the batch, wait for its running flag to clear, then compare
 * the recorded stages, the log and the saved batch.json. The record is shared between threads and
 * guarded by a mutex; the hold and entered flags are atomics.
 */
#include "core/log_store.h"
#include "core/preferences.h"
#include "core/text.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/batch_queue.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiny_reconstruction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readBytes;
using testsupport::writeBytes;

// The batch thread against a pipeline whose stages are scripted: a project named "bad" fails in
// Prepare frames, every Train records a result in the engine's status.
class BatchRunTest : public testsupport::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    pipeline_ = std::make_unique<Pipeline>(
        engine_, &log_, &preferences_, [this](Pipeline&, Stage stage, const Project& project) {
          {
            // The lock covers the record alone, so a held Train stage does not block a test that
            // calls ran(). Recording comes before the hold and the throw, so a stage that fails is
            // listed too.
            std::lock_guard lock(mutex_);
            ran_.push_back(project.name + ":" + stageName(stage));
          }
          // The gate for the stop test: entered_ tells it that Train has begun, and the stage then
          // waits until hold_ is cleared.
          if (hold_.load() && stage == Stage::Train) {
            entered_.store(true);
            while (hold_.load()) std::this_thread::sleep_for(1ms);
          }
          // This text is expected back unchanged as the failed item's note.
          if (project.name == "bad" && stage == Stage::Frames)
            throw std::runtime_error("No sharp frames in bad");
          if (stage == Stage::Train) {
            // The finished item's note is built from these values: 4321 splats, and 27.314 rounded
            // to "27.31 dB".
            engine_.updateStatus([](TrainStatus& status) {
              status.splats = 4321;
              status.hasHeldOut = true;
              status.heldOutPsnr = 27.314f;
            });
          }
        });
    queue_.folder = path("out");
  }
  // The hold is released first, or a thread waiting inside Train would never get as far as seeing
  // the stop. Waiting for running to clear keeps the script from using the temporary folder, or
  // the members declared after queue_, once they are gone.
  void TearDown() override {
    hold_.store(false);
    queue_.stop.store(true);
    while (queue_.running.load()) std::this_thread::sleep_for(1ms);
    TempFolderTest::TearDown();
  }

  std::string photos(const std::string& name) {
    fs::create_directories(dir_ / name);
    writeBytes(path(name + "/a.jpg"), "x");
    return path(name);
  }
  std::string reconstruction(const std::string& name) {
    return testsupport::writeTinyReconstruction(path(name));
  }
  // Waits at most 60 seconds, so a stuck batch fails the test. The assertion returns from this
  // helper only; the calling test carries on.
  void runToEnd() {
    queue_.start(*pipeline_, engine_, log_);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (queue_.running.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(queue_.running.load());
  }
  // Returns a copy taken under the lock, so the caller can compare it while the script may still
  // be adding to the record.
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  bool logged(std::int32_t level, const std::string& text) {
    for (const LogLine& line : log_.recentLines())
      if (line.level == level && line.text == text) return true;
    return false;
  }
  nlohmann::json file() { return nlohmann::json::parse(readBytes(path("out/batch.json"))); }

  LogStore log_{1000};
  Preferences preferences_;
  Engine engine_{gs::openVulkanContext(), &log_};
  std::unique_ptr<Pipeline> pipeline_;
  BatchQueue queue_;  // after the pipeline: its thread is joined first
  std::mutex mutex_;
  std::vector<std::string> ran_;
  std::atomic<bool> hold_{false};
  std::atomic<bool> entered_{false};
};

TEST_F(BatchRunTest, BuildsEachItemRecordsItsOutcomeAndRetriesOnlyFailures) {
  queue_.add({photos("good"), reconstruction("solved"), photos("bad")}, preferences_);
  // Pushed directly into the items, because add() makes no item for a path that does not exist.
  BatchQueue::Item lost;
  lost.colmapImport = path("vanished");
  queue_.items.push_back(lost);
  runToEnd();

  // Photos pass through all three stages, an import goes straight to training, "bad" stops at the
  // stage that threw, and the vanished import reaches no stage at all.
  EXPECT_EQ(ran(), (std::vector<std::string>{"good:Prepare frames", "good:Sparse reconstruction",
                                             "good:Train Gaussians", "solved:Train Gaussians",
                                             "bad:Prepare frames"}));
  const nlohmann::json first = file();
  const nlohmann::json& items = first["items"];
  EXPECT_EQ(items[0]["state"], "finished");
  EXPECT_EQ(items[0]["note"], "4321 splats - PSNR 27.31 dB");
  EXPECT_EQ(items[0]["projectRoot"], path("out/good_quillane"));
  // The setting that add() switched off must also arrive in the project's own file.
  EXPECT_FALSE(nlohmann::json::parse(readBytes(path("out/good_quillane/project.json")))
                   ["training"]["visualizerEnabled"]);
  EXPECT_EQ(items[1]["state"], "finished");
  EXPECT_EQ(items[2]["state"], "failed");
  EXPECT_EQ(items[2]["note"], "No sharp frames in bad");
  EXPECT_EQ(items[2]["projectRoot"], path("out/bad_quillane"));
  EXPECT_EQ(items[3]["state"], "failed");
  // This item failed before it had a project folder, while "bad" above already had one when its
  // stage threw.
  EXPECT_EQ(items[3]["projectRoot"], "");
  // The wording is taken from the file, so the check is that the log and the note agree, not what
  // they say.
  const std::string lostNote = items[3]["note"];
  EXPECT_TRUE(logged(3, "Batch: vanished failed: " + lostNote));
  EXPECT_TRUE(logged(0, "Batch: building good (1 of 4)"));
  EXPECT_TRUE(logged(0, "Batch finished: 4 projects - 2 built - 2 failed"));
  EXPECT_EQ(queue_.current.load(), -1);

  // Running again builds the failed items only; the finished ones keep their projects.
  {
    std::lock_guard lock(mutex_);
    ran_.clear();
  }
  // The vanished import is still in the failed state as well, but it again fails before any stage,
  // so "bad" is the only entry.
  runToEnd();
  EXPECT_EQ(ran(), std::vector<std::string>{"bad:Prepare frames"});
  EXPECT_FALSE(fs::exists(dir_ / "out" / "good_quillane_2"));
  EXPECT_EQ(file()["items"][0]["projectRoot"], path("out/good_quillane"));
}

TEST_F(BatchRunTest, AStopEndsTheItemInProgressAndStoresTheNextAsWaiting) {
  queue_.add({reconstruction("first"), reconstruction("second"), reconstruction("third")},
             preferences_);
  // Set before the start, so the first Train is certain to be caught.
  hold_.store(true);
  queue_.start(*pipeline_, engine_, log_);
  while (!entered_.load()) std::this_thread::sleep_for(1ms);
  queue_.start(*pipeline_, engine_, log_);  // already running: nothing happens
  EXPECT_EQ(queue_.current.load(), 0);
  // Stop has to be set before the hold is released; otherwise the batch could go on to build the
  // second item before seeing it.
  queue_.stop.store(true);
  hold_.store(false);
  while (queue_.running.load()) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(ran(), std::vector<std::string>{"first:Train Gaussians"});
  {
    // The items are shared with the batch thread, so they are read under the queue's own mutex.
    std::lock_guard lock(queue_.mutex);
    EXPECT_EQ(queue_.items[0].state, BatchItemState::Finished);
    EXPECT_EQ(queue_.items[1].state, BatchItemState::Running);  // taken, not built
    EXPECT_EQ(queue_.items[2].state, BatchItemState::Waiting);
  }
  // In memory the second item is still Running, but the file stores that as waiting, so a later
  // read offers it for building again.
  EXPECT_EQ(file()["items"][1]["state"], "waiting");
}

// A batch.json that cannot be saved is said in the log; the builds go on.
TEST_F(BatchRunTest, AFailedSaveIsLoggedAndTheRunGoesOn) {
  queue_.add({reconstruction("solved")}, preferences_);
  // A non-empty folder in the temporary file's place makes every save of this run fail.
  fs::create_directories(dir_ / "out" / "batch.json.tmp" / "blocker");
  runToEnd();
  EXPECT_EQ(ran(), std::vector<std::string>{"solved:Train Gaussians"});
  bool reported = false;
  // rfind with position 0 matches at the start of the line only, so the rest of the message is
  // left open.
  for (const LogLine& line : log_.recentLines())
    reported = reported || (line.level == 3 && line.text.rfind("Batch: Could not write ", 0) == 0);
  EXPECT_TRUE(reported);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "batch.json"));
}

TEST_F(BatchRunTest, AllFinishedBuildsNothing) {
  queue_.items.resize(2);
  for (BatchQueue::Item& item : queue_.items) item.state = BatchItemState::Finished;
  runToEnd();
  EXPECT_TRUE(ran().empty());
  // The file is written even though nothing was built; this queue had not been saved before the
  // run.
  EXPECT_EQ(file()["items"].size(), 2u);
  EXPECT_TRUE(logged(0, "Batch finished: 2 projects - 2 built"));
}

}  // namespace
}  // namespace vesk
