#pragma once

#include "core/project.h"
#include "pipeline/stage.h"
#include "solve/speedmap_check.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vesk {

class Engine;
class LogStore;
struct Preferences;

namespace gs::colmap {
struct Reconstruction;
}

// The open project and its three stages, run in order on one worker thread. Callers set
// onFinished, call run() and poll status(); the worker calls onFinished once per run. Every
// member but the constructor and destructor may be called from any thread.
class Pipeline {
 public:
  struct ActiveStage {
    Stage stage = Stage::Frames;  // the last stage that ran; meaningless before the first run
    bool active = false;          // the worker runs that stage's body now
  };

  using FinishedFn = std::function<void(bool success, const std::string& message)>;
  // The completion callback. The worker calls a copy taken under the lock that assignment
  // takes, so a poller may replace or clear it as soon as it sees the run end, while the
  // worker is still inside the call.
  class FinishedCallback {
   public:
    FinishedCallback& operator=(FinishedFn fn);
    FinishedFn get() const;

   private:
    mutable std::mutex mutex_;
    FinishedFn fn_;
  };

  // Called on the worker after the running flag is cleared: true and "Done", or false and the
  // failure's text or "Cancelled". It must not call run().
  FinishedCallback onFinished;

  // One stage's body; the default runs the stage's own. Tests give their own.
  using StageBody = std::function<void(Pipeline&, Stage, const Project&)>;

  Pipeline(Engine& engine, LogStore* log, const Preferences* preferences, StageBody body = {});
  // Empties the queue, cancels (stopping a training run), joins the worker. Does not wait for
  // the engine's own thread.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Runs from, then the stages after it up to to. False, doing nothing, while a run goes on or
  // with no open project.
  bool run(Stage from, Stage to);
  // Empties the queue and asks the stage in progress to end with "Cancelled". Returns at once.
  void cancel();
  // The flag long stage work tests and passes down.
  std::atomic<bool>& cancelFlag() { return cancel_; }
  bool cancelRequested() const { return cancel_.load(); }

  // Throw std::runtime_error "Finish or cancel the running stage first." while running.
  void openProject(Project project);
  void closeProject();
  // Edits the open project and saves project.json; failures are logged, not passed on.
  void updateProject(const std::function<void(Project&)>& edit);
  // A copy; std::logic_error "no project" when none is open.
  Project project() const;
  bool hasProject() const;

  bool isRunning() const { return running_.load(); }
  ActiveStage currentStage() const;
  StageStatus status(Stage stage) const;
  void setStatus(Stage stage, StageState state, const std::string& text, float progress);
  bool isQueued(Stage stage) const;
  // Takes a queued stage off the queue, or queues one that comes after the running stage.
  void toggleQueued(Stage stage);
  // A stage runs now and it comes before the given one.
  bool runsBefore(Stage stage) const;

  // Hands a model of the camera solve in progress to the viewer (the solve's model callback).
  void publishReconstruction(const gs::colmap::Reconstruction& model);
  // The camera solve in progress: true with a copy when it changed since seen.
  bool latestReconstruction(std::uint64_t& seen, gs::colmap::Reconstruction& out) const;
  // Raised each time a sparse model has appeared on disk for the open project.
  std::uint64_t diskModelSerial() const { return diskModelSerial_.load(); }
  std::optional<SpeedmapCheck> speedmapCheck() const;

  Engine& engine() const { return engine_; }
  LogStore* log() const { return log_; }
  const Preferences* preferences() const { return preferences_; }

 private:
  void worker(Stage first);
  void runStage(Stage stage, const Project& project);
  void runFrames(const Project& project);
  void runSparse(const Project& project);
  void runTrain(const Project& project);
  void stageSummary();
  void clearPublishedReconstruction();
  void logLine(std::int32_t level, const std::string& text) const;

  Engine& engine_;
  LogStore* log_;
  const Preferences* preferences_;
  StageBody body_;

  // Serialises run, openProject and closeProject, so that two callers cannot both start or
  // join a worker.
  std::mutex controlMutex_;
  mutable std::mutex mutex_;  // project, statuses, active stage, queue, published solve
  std::optional<Project> project_;
  std::array<StageStatus, kStageCount> statuses_{};
  ActiveStage active_;
  std::array<bool, kStageCount> queued_{};

  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> diskModelSerial_{0};
  std::shared_ptr<const gs::colmap::Reconstruction> solve_;
  std::uint64_t solveSerial_ = 0;
  std::optional<SpeedmapCheck> speedmapCheck_;

  std::thread worker_;  // at most one; joined before the next run starts
};

}  // namespace vesk
