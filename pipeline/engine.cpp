/*
 * Feeds one worker thread from a queue of jobs. Callers post work or set the atomic stop and pause
 * flags; the worker takes the oldest job, runs it with the mutex released, and renders the
 * viewport when the queue is empty. Training enters as a job too, after its status has been set to
 * Loading.
 */
#include "pipeline/engine.h"

#include "core/log_store.h"
#include "depth/preferred_adapter.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/dataset.h"
#include "gs/train/trainer.h"
#include "mesh/trainer_exports.h"
#include "pipeline/viewer_records.h"

#include <chrono>
#include <stdexcept>

namespace vesk {

namespace {

// now + 100 ms, saturating at the clock's end.
std::chrono::steady_clock::time_point idleDeadline() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kIdle = std::chrono::milliseconds(100);
  const Clock::time_point now = Clock::now();
  if (now > Clock::time_point::max() - kIdle) return Clock::time_point::max();
  return now + kIdle;
}

}  // namespace

Engine::Engine(gs::VulkanContext& context, LogStore* log)
    : context_(context), log_(log), kernels_(std::make_unique<gs::KernelRegistry>(context)) {
  if (context_.info().luidValid) depth::setPreferredAdapter(context_.info().luid);
  worker_ = std::thread([this] { workerLoop(); });
}

Engine::~Engine() {
  stopRequest_.store(true);
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: a job's captures may themselves call into the engine.
  dropped.clear();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  releaseViewerScene();
  // Last, because the trainer was built with a reference to these kernels.
  kernels_.reset();
}

void Engine::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void Engine::updateStatus(const StatusUpdater& updater) {
  // The updater runs with the mutex held, so it must not call status(), post() or anything else
  // that locks it.
  std::lock_guard lock(mutex_);
  updater(status_);
}

TrainStatus Engine::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void Engine::stop() {
  // Set before the pause is withdrawn, or a paused run could wake and take another step first.
  stopRequest_.store(true);
  pauseRequest_.store(false);
}

void Engine::setPaused(bool paused) { pauseRequest_.store(paused); }

bool Engine::isBusy() const {
  std::lock_guard lock(mutex_);
  return isRunActive(status_.state) || !jobName_.empty();
}

std::string Engine::jobName() const {
  std::lock_guard lock(mutex_);
  return jobName_;
}

void Engine::startTraining(TrainJob job) {
  sceneGeneration_.fetch_add(1);
  loading_.store(false);
  {
    std::lock_guard lock(mutex_);
    // Checked and set to Loading under one lock, so two callers cannot both be accepted.
    if (isRunActive(status_.state)) {
      throw std::runtime_error("A training run is already in progress.");
    }
    status_ = TrainStatus{};
    status_.state = TrainStatus::State::Loading;
    status_.technique = static_cast<std::int32_t>(job.options.technique);
    status_.totalSteps = job.options.iterations;
    status_.text = "Loading images";
  }
  pauseRequest_.store(false);
  // Cleared before posting, so a stop requested while the job is still queued is kept.
  stopRequest_.store(false);
  post([this, job = std::move(job)]() mutable { runTraining(std::move(job)); });
}

void Engine::workerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // A timeout also falls through with no job, so an idle worker still calls renderViewport
      // about every 100 ms.
      wake_.wait_until(lock, idleDeadline(), [this] {
        return quit_ || !jobs_.empty() || frameRequests_ != framesServed_;
      });
      if (quit_) return;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    try {
      if (job) {
        job();
      } else {
        renderViewport(true);
      }
    } catch (const std::exception& error) {
      if (log_) log_->add(3, error.what());
    }
  }
}

}  // namespace vesk
