/*
 * Builds a collider OBJ and a textured GLB from splats, either from a saved scene or for a
 * training run that has just ended. exportMeshes names and queues the job, and exportJob loads the
 * PLY and camera views, uploads the splats and hands two builder functions to buildMeshes.
 * buildMeshes runs the builders one after the other, writes the files and returns the reason for
 * each mesh that failed. Progress goes to the status text and, thinned out, to the log; a stop
 * flag is polled through the cancel function.
 */
#include "pipeline/engine.h"

#include "core/log_store.h"
#include "files/colmap_model.h"
#include "files/look_files.h"
#include "files/splat_file.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "platform/error.h"
#include "core/text.h"
#include "mesh/collider_obj_writer.h"
#include "mesh/glb_writer.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace vesk {
namespace {

constexpr const char* kNoSurface = "the cameras saw no solid surface in the scene";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Each report replaces the status text, but a log line is written only when the step or the
// quarter of its progress changes. For example, "View 3/40" at 0.10 and "View 4/40" at 0.20 both
// trim to "View " in quarter 0 and give one line; the next comes at 0.25, where 0.25 * 4 is 1.
gs::Progress meshProgressReporter(const std::string& label, const std::function<void(const std::string&)>& setText,
                                  const std::function<void(const std::string&)>& logLine) {
  struct Last {
    std::string step;
    std::int32_t quarter = -1;
  };
  // Shared, so that copies of the returned function compare against the same last report.
  auto last = std::make_shared<Last>();
  return [label, setText, logLine, last](const std::string& text, std::optional<double> fraction) {
    setText(label + " \xC2\xB7 " + text);
    std::string step = text;
    while (!step.empty() && ((step.back() >= '0' && step.back() <= '9') || step.back() == '/')) step.pop_back();
    // A report without a fraction gets -1, apart from the quarters 0 to 4; 4 is reached only at a
    // fraction of 1.
    const std::int32_t quarter = fraction ? static_cast<std::int32_t>(*fraction * 4.0) : -1;
    if (step == last->step && quarter == last->quarter) return;
    last->step = step;
    last->quarter = quarter;
    logLine("  " + text);
  };
}

void Engine::exportMeshes(MeshExportJob job) {
  {
    std::lock_guard lock(mutex_);
    // Set on the caller's thread, so isBusy() is true while the job still waits in the queue. When
    // both meshes are asked for, the textured mesh gives the name.
    jobName_ = job.glbPath.empty() ? "collider" : "textured mesh";
  }
  // Cleared before the job is posted, so a stop that comes while it is queued still counts.
  meshStop_.store(false);
  post([this, job = std::move(job)] { exportJob(job); });
}

void Engine::exportJob(const MeshExportJob& job) {
  const auto log = [this](std::int32_t level, const std::string& text) {
    if (log_) log_->add(level, text);
  };
  // The export's steps are shown in the status text while it runs, and the run's text after.
  const std::string before = status().text;
  // Errors are caught here so that the lines after the block run and the engine does not stay busy
  // with this job's name.
  try {
    const gs::SplatParams splats = gs::readSplatPly(job.scenePath);
    if (splats.count <= 0) throw Error("the scene has no splats");
    const std::string model = gs::colmap::findModel(job.solveFolder);
    if (model.empty()) throw Error("the scene has no camera solve beside it");
    std::vector<gs::ViewCamera> views = gs::readModelViews(model);
    if (views.empty()) throw Error("the camera solve has no cameras a mesh can use");
    gs::ModelBuffers buffers;
    buffers.reserve(context_, static_cast<std::uint64_t>(splats.count), false);
    {
      gs::Transfer transfer(context_);
      buffers.upload(transfer, splats, nullptr);
    }
    const gs::SceneLook fileLook = gs::readPlyLook(job.scenePath);
    log(0, "Exporting meshes from " + fileNameOf(job.scenePath) + " (" + std::to_string(splats.count) +
               " splats), without training");
    // The inverse of the PLY's own look goes in with the requested one, so the texture gets the
    // difference between them; the file records the requested look itself.
    const gs::SceneLook bake = gs::SceneLook::compose(gs::SceneLook::inverse(fileLook), job.look);
    ComputeMeshBuffers source;
    source.context = &context_;
    source.kernels = kernels_.get();
    // The source points at locals of this block, which is sound because buildMeshes calls the
    // builders before it returns.
    source.model = &buffers;
    source.splats = &splats;
    source.cameras = std::move(views);
    buildMeshes(
        job,
        [&](const gs::ColliderOptions& options, const gs::Progress& progress, const gs::Cancel& cancel) {
          ComputeMeshBuffers collider = source;
          // Each builder changes its own copy of the source. Degree 0 leaves out view-dependent
          // colour, which a collider does not need.
          collider.shDegree = 0;
          return gs::buildColliderMesh(collider, options, progress, cancel);
        },
        [&](const gs::TexturedMeshOptions& options, const gs::Progress& progress, const gs::Cancel& cancel) {
          ComputeMeshBuffers textured = source;
          textured.shDegree = splats.shDegree;
          return gs::buildTexturedMesh(textured, options, progress, cancel);
        },
        bake, job.look, meshStop_);
  } catch (const std::exception& error) {
    log(3, std::string("Could not export the meshes: ") + error.what());
  }
  std::lock_guard lock(mutex_);
  status_.text = before;
  jobName_.clear();
}

MeshExportOutcome Engine::buildMeshes(const MeshExportJob& job, const ColliderBuilder& collider,
                                      const TexturedMeshBuilder& textured, const gs::SceneLook& bakeLookValue,
                                      const gs::SceneLook& recordLook, const std::atomic<bool>& stop) {
  const auto log = [this](std::int32_t level, const std::string& text) {
    if (log_) log_->add(level, text);
  };
  // The reporter's text setter locks the engine mutex, so a builder's progress must not be
  // reported with that mutex held.
  const auto reporter = [this, &log](const std::string& label) {
    return meshProgressReporter(
        label, [this](const std::string& text) { updateStatus([&](TrainStatus& status) { status.text = text; }); },
        [log](const std::string& line) { log(0, line); });
  };
  // Reads the flag afresh on each call, so a stop reaches a build that is already running.
  const gs::Cancel cancel = [&stop] { return stop.load(); };
  MeshExportOutcome outcome;
  if (job.colliderPath.empty() && job.glbPath.empty()) return outcome;

  if (!job.colliderPath.empty()) {
    log(0, "Building the mesh collider (" + job.colliderLabel + ")");
    const auto start = std::chrono::steady_clock::now();
    try {
      const gs::ColliderMesh mesh = collider(job.collider, reporter("Building the mesh collider"), cancel);
      if (mesh.empty()) {
        log(2, "No collider: the cameras saw no solid surface in the scene.");
        outcome.colliderFailure = kNoSurface;
      } else {
        const std::size_t triangles = mesh.triangles.size();
        gs::writeColliderObj(mesh, job.colliderPath,
                             "Quillane mesh collider \xE2\x80\x94 " + std::to_string(triangles) +
                                 " triangles, in scene.ply's coordinates");
        char tail[96];
        std::snprintf(tail, sizeof tail, " \xE2\x80\x94 %zu triangles in %.1f s", triangles, secondsSince(start));
        log(1, "Wrote " + fileNameOf(job.colliderPath) + tail);
      }
    } catch (const std::exception& error) {
      outcome.colliderFailure = error.what();
      // The exception's text is all that tells a cancel from a failure, so builders must throw
      // exactly "Cancelled".
      if (outcome.colliderFailure == "Cancelled") log(2, "The mesh collider was cancelled.");
      else log(3, std::string("Could not build the mesh collider: ") + error.what());
    }
  }

  if (!job.glbPath.empty()) {
    // The flag is not cleared between the meshes, so a stop during the collider cancels the
    // textured mesh as well.
    if (stop.load()) {
      outcome.texturedMeshFailure = "Cancelled";
      return outcome;
    }
    log(0, "Building the textured mesh (" + job.texturedMeshLabel + ")");
    const auto start = std::chrono::steady_clock::now();
    try {
      std::optional<gs::TexturedMesh> mesh = textured(job.texturedMesh, reporter("Building the textured mesh"), cancel);
      if (!mesh || mesh->empty()) {
        log(2, "No textured mesh: the cameras saw no solid surface in the scene.");
        outcome.texturedMeshFailure = kNoSurface;
      } else {
        // Changes the texture in place before it is written; an identity look skips the pass over
        // the pixels.
        if (!gs::SceneLook::isIdentity(bakeLookValue)) gs::SceneLook::applyToRgb8(bakeLookValue, mesh->texture);
        gs::writeGlb(*mesh, job.glbPath, recordLook);
        char tail[128];
        // Three indices make a triangle, so 36000 indices are reported as 12000 triangles.
        std::snprintf(tail, sizeof tail, " \xE2\x80\x94 %zu triangles, %d\xC3\x97%d texture, in %.1f s",
                      mesh->indices.size() / 3, mesh->width, mesh->height, secondsSince(start));
        log(1, "Wrote " + fileNameOf(job.glbPath) + tail);
      }
    } catch (const std::exception& error) {
      outcome.texturedMeshFailure = error.what();
      if (outcome.texturedMeshFailure == "Cancelled") log(2, "The textured mesh was cancelled.");
      else log(3, std::string("Could not build the textured mesh: ") + error.what());
    }
  }
  return outcome;
}

}  // namespace vesk
