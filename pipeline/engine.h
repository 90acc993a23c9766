#pragma once

#include "files/colmap_model.h"
#include "files/scene_look.h"
#include "files/view_camera.h"
#include "mesh/mesh_builders.h"
#include "pipeline/mesh_export_job.h"
#include "pipeline/train_job.h"
#include "pipeline/train_status.h"
#include "pipeline/viewer_types.h"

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

struct ViewerSplats;
struct ViewerPoints;
struct ViewerMesh;

namespace gs {
class Dataset;
class KernelRegistry;
class Trainer;
class TrainerExports;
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

  // Viewer calls, made on the interface thread; each posts a job and returns at once. A show
  // job gives way when a later viewer call has come meanwhile or a training run is active.
  void showSplatFile(const std::string& path);      // a scene PLY, a plain point PLY or a checkpoint
  void showSparseModel(const std::string& folder);  // a camera solve on disk
  void showSparse(const gs::colmap::Points& points, float radius);
  void showMeshFile(const std::string& path);  // scene.glb or collider.obj
  void clearScene();
  void setViewLook(const gs::SceneLook& look);

  // Safe from any thread: the viewport camera (asks for a new image), the point size in
  // interface pixels, the newest image when it is newer than the caller's serial, the summary.
  void setViewCamera(const gs::ViewCamera& camera);
  void setPointSize(float size);
  bool latestFrame(ViewerFrame& frame, std::uint64_t haveSerial) const;
  ViewInfo viewInfo() const;
  // True while a scene or mesh file is being loaded for the viewer.
  bool sceneLoading() const { return loading_.load(); }
  float pointRadius() const { return pointRadius_.load(); }

 private:
  void workerLoop();
  void runTraining(TrainJob job);
  void renderViewport(bool immediate);
  void showSplatJob(const std::string& path, std::uint64_t generation);
  void showSparseJob(const std::shared_ptr<const gs::colmap::Points>& points);
  void showMeshJob(const std::string& path, std::uint64_t generation);
  void clearSceneJob();
  void setViewLookJob(const gs::SceneLook& look);
  // Releases what a training run replaces: mesh, points, trainer, dataset, both splat scenes.
  void releaseViewerScene();
  void releaseTrainer();
  // Under the mutex: a new summary (serial + 1) and a frame request.
  void setSummary(ViewKind kind, std::uint64_t count, const std::string& text);
  bool runActive() const;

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
  std::unique_ptr<gs::Trainer> trainer_;  // outlives its run so its splats stay on screen
  std::unique_ptr<gs::TrainerExports> trainerExports_;  // the trainer's renders and exports
  std::unique_ptr<ViewerSplats> splats_;
  std::unique_ptr<ViewerMesh> mesh_;
  std::unique_ptr<ViewerPoints> points_;
  std::atomic<float> pointRadius_{1.0f};  // pixels
  std::unique_ptr<ViewerSplats> stashedSplats_;  // set aside while another view is shown
  std::string stashPath_;
  std::int64_t stashFileTime_ = 0;
  std::uint64_t stashCount_ = 0;
  std::string trainedScenePath_;  // the splat PLY the last run wrote

  std::atomic<bool> pauseRequest_{false};
  std::atomic<bool> stopRequest_{false};
  std::atomic<bool> meshStop_{false};  // the mesh export's own stop
  std::atomic<bool> viewerEnabled_{true};
  std::string jobName_;                         // "textured mesh" or "collider" while one runs
  std::atomic<std::uint64_t> sceneGeneration_{0};  // viewer jobs of an older generation give way
  std::atomic<bool> loading_{false};
  TrainStatus status_;
  gs::SceneLook viewLook_;
  std::int64_t shownFileTime_ = 0;
  ViewInfo viewInfo_;
  gs::ViewCamera camera_;
  bool cameraSet_ = false;
  std::uint64_t frameRequests_ = 0;  // viewport images asked for ...
  std::uint64_t framesServed_ = 0;   // ... and rendered
  ViewerFrame latestFrame_;
  std::int64_t lastRenderTime_ = 0;  // steady-clock nanoseconds

  std::thread worker_;  // last: started once everything it touches exists
};

}  // namespace vesk
