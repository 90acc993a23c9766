/*
 * Runs the stages of the open project one after another on a worker thread and keeps the state
 * that callers poll. run() starts the first stage and marks later ones in a queue; the worker
 * takes the next marked stage after each success and clears the queue after a failure or
 * cancellation. One mutex guards the project, statuses and queue, while a second, taken first,
 * keeps starting a run and changing the project apart. Atomic flags carry cancellation and the
 * running state between threads.
 */
#include "pipeline/pipeline.h"

#include "core/log_store.h"
#include "pipeline/engine.h"

#include <stdexcept>
#include <utility>

namespace vesk {

namespace {

constexpr const char* kBusyText = "Finish or cancel the running stage first.";

// The enumerator values serve both as array indices and as the running order, so reordering the
// stages changes both.
int indexOf(Stage stage) { return static_cast<int>(stage); }

}  // namespace

Pipeline::Pipeline(Engine& engine, LogStore* log, const Preferences* preferences, StageBody body)
    : engine_(engine), log_(log), preferences_(preferences), body_(std::move(body)) {}

Pipeline::~Pipeline() {
  {
    // The queue is emptied before the cancel flag is set, so a stage that ends because of the flag
    // finds nothing queued to start or to report as cleared.
    std::lock_guard lock(mutex_);
    queued_.fill(false);
  }
  cancel_.store(true);
  if (running_.load() && engine_.isBusy()) engine_.stop();
  // A joinable std::thread must be joined before it is destroyed, or the program terminates. The
  // stage body has to notice the flag for this wait to end.
  if (worker_.joinable()) worker_.join();
}

bool Pipeline::run(Stage from, Stage to) {
  std::lock_guard control(controlMutex_);
  if (running_.load()) return false;
  {
    std::lock_guard lock(mutex_);
    if (!project_) return false;
  }
  // The previous worker has cleared the running flag; at most its callback is still on its way.
  if (worker_.joinable()) worker_.join();
  // The old cancel request is dropped before the new worker exists; otherwise the first stage
  // would see itself cancelled.
  cancel_.store(false);
  running_.store(true);
  {
    std::lock_guard lock(mutex_);
    queued_.fill(false);
    // The first stage goes to the worker directly and is not queued. From Frames to Train, the
    // stages after Frames are marked; with from equal to to, none is.
    for (int s = indexOf(from) + 1; s <= indexOf(to) && s < kStageCount; ++s) queued_[s] = true;
  }
  try {
    worker_ = std::thread([this, from] { worker(from); });
  } catch (...) {
    // No worker exists to clear the flag if the thread could not start, and later runs would be
    // refused.
    running_.store(false);
    throw;
  }
  return true;
}

void Pipeline::cancel() {
  {
    std::lock_guard lock(mutex_);
    queued_.fill(false);
  }
  cancel_.store(true);
  if (running_.load() && engine_.isBusy()) engine_.stop();
}

void Pipeline::openProject(Project project) {
  std::lock_guard control(controlMutex_);
  if (running_.load()) throw std::runtime_error(kBusyText);
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(mutex_);
    project_ = std::move(project);
    statuses_.fill(StageStatus{});
  }
  stageSummary();
}

void Pipeline::closeProject() {
  std::lock_guard control(controlMutex_);
  if (running_.load()) throw std::runtime_error(kBusyText);
  std::lock_guard lock(mutex_);
  project_.reset();
  statuses_.fill(StageStatus{});
}

void Pipeline::updateProject(const std::function<void(Project&)>& edit) {
  std::lock_guard lock(mutex_);
  if (!project_) return;
  try {
    // The edit runs with the mutex held, so it must not call members that lock it, such as
    // project() or status(). If saving fails, the edit stays in memory.
    edit(*project_);
    project_->save();
  } catch (const std::exception& error) {
    logLine(3, error.what());
  }
}

Project Pipeline::project() const {
  std::lock_guard lock(mutex_);
  if (!project_) throw std::logic_error("no project");
  return *project_;
}

bool Pipeline::hasProject() const {
  std::lock_guard lock(mutex_);
  return project_.has_value();
}

Pipeline::ActiveStage Pipeline::currentStage() const {
  std::lock_guard lock(mutex_);
  return active_;
}

StageStatus Pipeline::status(Stage stage) const {
  std::lock_guard lock(mutex_);
  return statuses_.at(indexOf(stage));
}

void Pipeline::setStatus(Stage stage, StageState state, const std::string& text, float progress) {
  std::lock_guard lock(mutex_);
  StageStatus& status = statuses_.at(indexOf(stage));
  status.state = state;
  status.text = text;
  status.progress = progress;
}

bool Pipeline::isQueued(Stage stage) const {
  std::lock_guard lock(mutex_);
  return queued_.at(indexOf(stage));
}

void Pipeline::toggleQueued(Stage stage) {
  std::lock_guard lock(mutex_);
  bool& queued = queued_.at(indexOf(stage));
  if (queued) {
    queued = false;
  } else if (running_.load() && active_.active && indexOf(stage) > indexOf(active_.stage)) {
    queued = true;
  }
}

bool Pipeline::runsBefore(Stage stage) const {
  std::lock_guard lock(mutex_);
  return running_.load() && active_.active && indexOf(active_.stage) < indexOf(stage);
}

std::optional<SpeedmapCheck> Pipeline::speedmapCheck() const {
  std::lock_guard lock(mutex_);
  return speedmapCheck_;
}

void Pipeline::logLine(std::int32_t level, const std::string& text) const {
  if (log_) log_->add(level, text);
}

void Pipeline::runStage(Stage stage, const Project& project) {
  if (body_) {
    body_(*this, stage, project);
    return;
  }
  switch (stage) {
    case Stage::Frames: runFrames(project); break;
    case Stage::Sparse: runSparse(project); break;
    case Stage::Train: runTrain(project); break;
  }
}

void Pipeline::worker(Stage first) {
  bool success = true;
  std::string message = "Done";
  std::optional<Stage> next = first;
  while (next && success) {
    const Stage stage = *next;
    next.reset();
    std::optional<Project> copy;
    {
      std::lock_guard lock(mutex_);
      // Each stage works on its own copy, so an edit made during a stage reaches the next stage
      // but not the one in progress.
      copy = project_;
    }
    if (!copy) {  // cannot happen: opening and closing are refused while running
      success = false;
      message = "no project";
      break;
    }
    // An imported reconstruction has no frames to prepare and no cameras to solve.
    const bool skipped = !copy->externalDataset.empty() && stage != Stage::Train;
    if (!skipped) {
      {
        // The lock ends with this block because setStatus() takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        active_ = {stage, true};
      }
      setStatus(stage, StageState::Running, "Starting", -1.0f);
      try {
        runStage(stage, *copy);
        // A body may return normally although cancellation was requested. The run then still ends
        // as cancelled, but the stage keeps the status its body set.
        if (cancel_.load()) {
          success = false;
          message = "Cancelled";
        }
      } catch (const std::exception& error) {
        success = false;
        message = error.what();
        if (cancel_.load() || message == "Cancelled") {
          setStatus(stage, StageState::NotRun, "Cancelled", -1.0f);
          logLine(2, std::string(stageName(stage)) + " cancelled");
        } else {
          setStatus(stage, StageState::Failed, message, -1.0f);
          logLine(3, std::string(stageName(stage)) + " failed: " + message);
        }
      }
    }
    if (success) {
      std::lock_guard lock(mutex_);
      // Picks the nearest marked stage at this moment, so toggles made during the run count. If
      // Sparse was taken off the queue while Frames ran, Train can follow directly.
      for (int s = indexOf(stage) + 1; s < kStageCount; ++s) {
        if (queued_[s]) {
          queued_[s] = false;
          next = static_cast<Stage>(s);
          break;
        }
      }
    } else {
      bool anyQueued = false;
      {
        std::lock_guard lock(mutex_);
        for (bool& queued : queued_) {
          anyQueued = anyQueued || queued;
          queued = false;
        }
      }
      if (anyQueued) {
        logLine(2, std::string(stageName(stage)) +
                       " did not finish \xE2\x80\x94 the queue was cleared.");
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Only the flag is cleared; the stage stays readable as the last one that ran.
    active_.active = false;
  }
  // Cleared before the callback, so the callback already sees the run as ended. It must not call
  // openProject() either, since that would join the thread it runs on.
  running_.store(false);
  if (const FinishedFn finished = onFinished.get()) finished(success, message);
}

Pipeline::FinishedCallback& Pipeline::FinishedCallback::operator=(FinishedFn fn) {
  FinishedFn old;  // destroyed after the lock is released
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(fn_, std::move(fn));
  }
  return *this;
}

Pipeline::FinishedFn Pipeline::FinishedCallback::get() const {
  std::lock_guard lock(mutex_);
  return fn_;
}

}  // namespace vesk
