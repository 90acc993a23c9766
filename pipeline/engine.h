#pragma once

#include "mesh/mesh_builders.h"
#include "pipeline/mesh_export_job.h"
#include "pipeline/train_job.h"
#include "pipeline/train_status.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {

class LogStore;

namespace gs {
class Dataset;
class KernelRegistry;
class VulkanContext;
}  // namespace gs

// The GPU side of the system: one worker thread runs every training run and viewer job, one at
// a time in the order posted, and keeps the training status. Every GPU object the engine owns is
// made, used and released on that thread (or by the destructor after it has stopped). Callers
// never wait on it: they poll status().
class Engine {
 public:
  using Job = std::function<void()>;
  using StatusUpdater = std::function<void(TrainStatus&)>;

  // Starts the worker. The context must outlive the engine.
  Engine(gs::VulkanContext& context, LogStore* log);
  // Stops a run at its next step, drops queued jobs unrun, joins the worker, then releases
  // the GPU objects on this thread.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queues a job for the worker and returns at once. A job's std::exception is logged as an
  // error and the worker goes on.
  void post(Job job);

  // Applies a change to the status under the engine mutex. An empty updater throws
  // std::bad_function_call.
  void updateStatus(const StatusUpdater& updater);
  TrainStatus status() const;

  // Requests: read by the training run before each step. stop() also withdraws a pause so that
  // a paused run wakes and stops.
  void stop();
  void setPaused(bool paused);
  bool stopRequested() const { return stopRequest_.load(); }
  bool pauseRequested() const { return pauseRequest_.load(); }

  // A training run is active (Loading to Exporting) or a named job (a mesh export) runs.
  bool isBusy() const;
  std::string jobName() const;

  // Whether a training run renders the viewport between steps.
  void setViewerEnabled(bool enabled) { viewerEnabled_.store(enabled); }
  bool viewerEnabled() const { return viewerEnabled_.load(); }

  // Accepts one training run and posts it; throws std::runtime_error
  // "A training run is already in progress." while a run is active.
  void startTraining(TrainJob job);

  // Queues the meshes of a saved scene (its splat PLY and camera solve), without training. The
  // engine is busy with the job's name ("textured mesh" or "collider") until it ends.
  void exportMeshes(MeshExportJob job);
  // Asks a mesh export to stop; a textured mesh not yet started is not started.
  void stopMeshExport() { meshStop_.store(true); }

  gs::VulkanContext& context() const { return context_; }
  gs::KernelRegistry& kernels() const { return *kernels_; }

 private:
  void workerLoop();
  void runTraining(TrainJob job);
  void renderViewport(bool immediate);

  using ColliderBuilder =
      std::function<gs::ColliderMesh(const gs::ColliderOptions&, const gs::Progress&, const gs::Cancel&)>;
  using TexturedMeshBuilder = std::function<std::optional<gs::TexturedMesh>(const gs::TexturedMeshOptions&,
                                                                            const gs::Progress&, const gs::Cancel&)>;
  // Builds and writes the requested meshes, logging each; a failed collider does not keep the
  // textured mesh from being tried. bakeLook goes into the texture, recordLook into the file.
  void exportJob(const MeshExportJob& job);
  MeshExportOutcome buildMeshes(const MeshExportJob& job, const ColliderBuilder& collider,
                                const TexturedMeshBuilder& textured, const gs::SceneLook& bakeLook,
                                const gs::SceneLook& recordLook, const std::atomic<bool>& stop);

  gs::VulkanContext& context_;
  LogStore* log_;
  std::unique_ptr<gs::KernelRegistry> kernels_;

  mutable std::mutex mutex_;  // queue, quit, status, job name, viewer records
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool quit_ = false;

  std::unique_ptr<gs::Dataset> dataset_;  // of the current or last run

  std::atomic<bool> pauseRequest_{false};
  std::atomic<bool> stopRequest_{false};
  std::atomic<bool> meshStop_{false};  // the mesh export's own stop
  std::atomic<bool> viewerEnabled_{true};
  std::string jobName_;                         // "textured mesh" or "collider" while one runs
  std::atomic<std::uint64_t> sceneGeneration_{0};  // viewer jobs of an older generation give way
  std::atomic<bool> loading_{false};
  TrainStatus status_;
  std::uint64_t frameRequests_ = 0;  // viewport images asked for ...
  std::uint64_t framesServed_ = 0;   // ... and rendered

  std::thread worker_;  // last: started once everything it touches exists
};

}  // namespace vesk
