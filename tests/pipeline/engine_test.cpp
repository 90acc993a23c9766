/*
 * Exercises the engine's job queue, its shared status, its stop and pause flags, and how a
 * training run is started and refused. Jobs posted from any thread run one after another on the
 * engine's worker, so a test can post a last job and wait for it to know that earlier ones are
 * done. Status is changed through updateStatus() and read as a copy, which lets the tests compare
 * it while jobs are still running. The shutdown tests hold or flood the worker and then destroy
 * the engine, so the order in which objects are declared matters there.
 */
#include "pipeline/engine.h"

#include "core/log_store.h"
#include "gs/gpu/vulkan_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

gs::VulkanContext& gpu() { return gs::openVulkanContext(); }

// Set once from any thread; waited for with a generous bound so a fault fails instead of hanging.
class Signal {
 public:
  // The flag changes under the mutex, so a waiter cannot check it, miss the change and then sleep
  // through the notification.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // The predicate makes a set() that came before the wait count, and ignores spurious wakeups.
  // Returns false if 30 seconds pass without a signal.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Posts a job and waits until the worker has run it: every job posted before has run too.
void drain(Engine& engine) {
  std::promise<void> done;
  auto ran = done.get_future();
  engine.post([&] { done.set_value(); });
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
}

TEST(Engine, StartsIdle) {
  Engine engine(gpu(), nullptr);
  const TrainStatus status = engine.status();
  EXPECT_EQ(status, TrainStatus{});
  EXPECT_EQ(status.state, TrainStatus::State::Idle);
  EXPECT_EQ(status.technique, 1);
  EXPECT_EQ(status.step, 0);
  EXPECT_EQ(status.splats, 0u);
  // Without a run, progress and remaining time are -1, which keeps them apart from a real 0.
  EXPECT_EQ(status.guidanceProgress, -1.0);
  EXPECT_EQ(status.guidanceSecondsLeft, -1.0);
  EXPECT_EQ(status.secondsLeft, -1.0);
  EXPECT_FALSE(engine.isBusy());
  EXPECT_EQ(engine.jobName(), "");
  EXPECT_TRUE(engine.viewerEnabled());
}

TEST(Engine, RunsJobsFromSeveralThreadsInTheOrderEachPosted) {
  Engine engine(gpu(), nullptr);
  constexpr int kThreads = 4, kJobs = 200;
  std::vector<std::pair<int, int>> ran;  // touched only by the worker until drained
  {
    // The threads join at the end of this block, so all 800 jobs are queued before the draining
    // job is posted.
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int j = 0; j < kJobs; ++j) engine.post([&ran, t, j] { ran.emplace_back(t, j); });
      });
    }
  }
  drain(engine);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kJobs));
  // Jobs of different threads may interleave in any way, but within one thread the numbers must
  // come as 0, 1, 2 and so on. next[t] holds the number expected from thread t.
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, j] : ran) EXPECT_EQ(j, next[t]++) << "thread " << t;
}

TEST(Engine, StatusSnapshotsAreWhole) {
  Engine engine(gpu(), nullptr);
  constexpr int kUpdates = 2000;
  for (int i = 1; i <= kUpdates; ++i) {
    engine.post([&engine, i] {
      engine.updateStatus([i](TrainStatus& status) {
        status.step = i;
        status.text = "Step " + std::to_string(i);
        // One entry is added per update, so the length of the history equals the step; a reader
        // that saw half an update would find them different.
        status.lossHistory.push_back({i, 0.5f});
      });
    });
  }
  // Readers on other threads always see the fields of one update together.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&engine] {
      for (int k = 0; k < 500; ++k) {
        const TrainStatus status = engine.status();
        // No update has run yet, so the text is not a "Step" line and there is nothing to compare.
        if (status.step == 0) continue;
        EXPECT_EQ(status.text, "Step " + std::to_string(status.step));
        EXPECT_EQ(status.lossHistory.size(), static_cast<std::size_t>(status.step));
      }
    });
  }
  // Destroying the threads joins them, so their checks are over before the final count is read.
  readers.clear();
  drain(engine);
  EXPECT_EQ(engine.status().step, kUpdates);
  // A copy is the reader's own.
  TrainStatus copy = engine.status();
  copy.lossHistory.clear();
  EXPECT_EQ(engine.status().lossHistory.size(), static_cast<std::size_t>(kUpdates));
}

TEST(Engine, EmptyUpdaterThrows) {
  Engine engine(gpu(), nullptr);
  // Calling an empty std::function throws this, and the exception reaches the caller because the
  // updater runs on the calling thread.
  EXPECT_THROW(engine.updateStatus({}), std::bad_function_call);
}

TEST(Engine, BusyWhileARunIsActive) {
  Engine engine(gpu(), nullptr);
  using State = TrainStatus::State;
  struct Case { State state; bool busy; };
  // Paused counts as busy because the run still exists; the three end states and Idle do not.
  for (const Case& c : {Case{State::Idle, false}, Case{State::Loading, true},
                        Case{State::Training, true}, Case{State::Paused, true},
                        Case{State::Evaluating, true}, Case{State::Exporting, true},
                        Case{State::Done, false}, Case{State::Failed, false},
                        Case{State::Stopped, false}}) {
    SCOPED_TRACE(trainStateName(c.state));
    engine.updateStatus([&](TrainStatus& status) { status.state = c.state; });
    EXPECT_EQ(engine.isBusy(), c.busy);
  }
}

TEST(Engine, StopWithdrawsAPause) {
  Engine engine(gpu(), nullptr);
  // No run is active: both flags can be set and read on an idle engine.
  engine.setPaused(true);
  EXPECT_TRUE(engine.pauseRequested());
  engine.stop();
  EXPECT_TRUE(engine.stopRequested());
  EXPECT_FALSE(engine.pauseRequested());
}

TEST(Engine, AFailingJobIsLoggedAndTheNextStillRuns) {
  LogStore log(100);
  Engine engine(gpu(), &log);
  bool nextRan = false;
  // An exception that escaped the worker thread would end the whole process, so it has to be
  // caught around each job for the next one to run.
  engine.post([] { throw std::runtime_error("The splat file is damaged."); });
  engine.post([&] { nextRan = true; });
  drain(engine);
  EXPECT_TRUE(nextRan);
  const std::vector<LogLine> lines = log.recentLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "The splat file is damaged.");
}

// Marks its destruction: a queued job dropped unrun destroys its captures.
struct Dropped {
  explicit Dropped(Signal& signal) : signal_(signal) {}
  ~Dropped() { signal_.set(); }
  Signal& signal_;
};

TEST(Engine, ShutdownDropsQueuedJobsAndFinishesTheRunningOne) {
  Signal dropped, running;
  std::atomic<int> queuedRan{0};
  bool runningFinished = false;
  auto engine = std::make_unique<Engine>(gpu(), nullptr);
  // A plain pointer is needed inside the job: reset() clears the unique_ptr before it runs the
  // destructor, so reading through it during shutdown would find null.
  Engine* raw = engine.get();
  engine->post([&] {
    running.set();
    // Hold the worker until the destructor has emptied the queue.
    EXPECT_TRUE(dropped.wait());
    EXPECT_TRUE(raw->stopRequested());
    runningFinished = true;
  });
  {
    // The five queued jobs share this marker, so its destructor runs when the last of them is
    // dropped. The block ends the test's own reference; if that lived on, the signal would never
    // come.
    auto marker = std::make_shared<Dropped>(dropped);
    for (int i = 0; i < 5; ++i) engine->post([marker, &queuedRan] { ++queuedRan; });
  }
  // Ensures the first job has left the queue; otherwise the shutdown could drop it together with
  // the others.
  ASSERT_TRUE(running.wait());
  // The running job waits for the queue to be emptied, so the destructor must drop the queued jobs
  // and request the stop before it joins the worker. Joining first would leave the job waiting
  // until its 30 seconds were up.
  engine.reset();
  EXPECT_TRUE(runningFinished);
  EXPECT_EQ(queuedRan.load(), 0);
}

TEST(Engine, ShutdownWithManyJobsQueuedFromThreadsDoesNotHang) {
  std::atomic<bool> shutDown{false};
  std::atomic<int> ranLate{0};
  {
    // The counters are declared outside this block and outlive the engine. The posting threads are
    // declared after it, so they join first and all 2000 posts are complete when shutdown begins.
    Engine engine(gpu(), nullptr);
    std::vector<std::jthread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        for (int j = 0; j < 500; ++j) {
          engine.post([&] {
            if (shutDown.load()) ++ranLate;
          });
        }
      });
    }
  }
  // Set once the engine is gone, so a job that still ran after this would be counted as late.
  shutDown.store(true);
  EXPECT_EQ(ranLate.load(), 0);
}

TEST(Engine, StartTrainingResetsTheStatusAndRefusesASecondRun) {
  LogStore log(100);
  Engine engine(gpu(), &log);
  Signal release;
  // Keep the worker busy so the first run stays Loading while the second is refused.
  engine.post([&] { EXPECT_TRUE(release.wait()); });
  // Leftovers of an earlier run, together with the stop request below; starting a new run has to
  // clear all of them.
  engine.updateStatus([](TrainStatus& status) {
    status.state = TrainStatus::State::Done;
    status.step = 7000;
    status.hasHeldOut = true;
  });
  engine.stop();

  TrainJob job;
  job.options.technique = gs::Technique::Vanilla;
  job.options.iterations = 3000;
  engine.startTraining(job);
  TrainStatus status = engine.status();
  EXPECT_EQ(status.state, TrainStatus::State::Loading);
  EXPECT_EQ(status.text, "Loading images");
  // Vanilla is reported as 0, while a fresh status has 1, so this shows that the value came from
  // the job.
  EXPECT_EQ(status.technique, 0);
  EXPECT_EQ(status.totalSteps, 3000);
  EXPECT_EQ(status.step, 0);
  EXPECT_FALSE(status.hasHeldOut);
  EXPECT_FALSE(engine.stopRequested());
  EXPECT_TRUE(engine.isBusy());

  // Caught by hand rather than with EXPECT_THROW because the message matters as well as the type.
  try {
    engine.startTraining(job);
    ADD_FAILURE() << "a second run was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "A training run is already in progress.");
  }
  EXPECT_EQ(engine.status().state, TrainStatus::State::Loading);

  // Training runs as a job on the same worker, so letting the first job go and draining also waits
  // for the run to end.
  release.set();
  drain(engine);
  // A job with no dataset fails the way any training failure does: never a success.
  status = engine.status();
  EXPECT_EQ(status.state, TrainStatus::State::Failed);
  EXPECT_FALSE(status.text.empty());
  EXPECT_FALSE(engine.isBusy());
  const std::vector<LogLine> lines = log.recentLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, 3);
  EXPECT_EQ(lines.back().text, "Training failed: " + status.text);
}

}  // namespace
}  // namespace vesk
