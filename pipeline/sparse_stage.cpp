/*
 * Runs the camera solve stage. It brings the masks on disk up to date, then hands the project to a
 * ColmapRunner, whose progress becomes the stage status and whose models are published for readers
 * while it works. After the run the published model is withdrawn, the speedmap check and the
 * excluded frames are recorded, and the disk model serial goes up. An exception from the run skips
 * these closing steps.
 */
#include "pipeline/pipeline.h"

#include "core/log_store.h"
#include "core/preferences.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "core/tool_discovery.h"
#include "ingest/lens_view_geometry.h"
#include "pipeline/engine.h"
#include "pipeline/progress_estimate.h"
#include "pipeline/rig_masks.h"
#include "solve/colmap_runner.h"

#include <chrono>

namespace vesk {

void Pipeline::runSparse(const Project& project) {
  ToolLocation colmap = findColmap(preferences_ ? preferences_->colmapPath : std::string());
  if (!colmap.executable.empty()) {
    logLine(0, "COLMAP: " + colmap.executable + " (" + colmap.source + ")");
  }

  // The camera mask always matches the current fisheye settings, or is gone.
  const IngestSettings& ingest = project.ingest;
  const std::string cameraMask = cameraMaskPath(project.folder);
  if (project.hasScanInput() && project.lensSize > 0 &&
      (ingest.fisheyeMaskBelow > 0.0 || ingest.fisheyeEdgeMargin > 0.0)) {
    if (writeFisheyeCircleMask(cameraMask, project.lensSize, ingest.fisheyeFieldOfView,
                               ingest.fisheyeMaskBelow, ingest.fisheyeEdgeMargin)) {
      logLine(0, "Fisheye mask: hiding " +
                     fisheyeMaskDescription(ingest.fisheyeMaskBelow, ingest.fisheyeEdgeMargin));
    } else {
      logLine(2, "Could not write the fisheye mask \xE2\x80\x94 continuing without it.");
      // writeFrameMasks only looks whether this file exists, so a mask left from earlier settings
      // would be joined in.
      removeFile(cameraMask);
    }
  } else {
    removeFile(cameraMask);
  }
  // Has to follow the camera mask step, because it reads that file.
  writeFrameMasks(project, &cancel_);

  ColmapRunner runner(std::move(colmap), log_, &cancel_, &engine_.context());
  clearPublishedReconstruction();
  {
    std::lock_guard lock(mutex_);
    // Cleared before the run, so a failed solve does not leave the previous check standing.
    speedmapCheck_.reset();
  }

  ProgressEstimate estimate;
  const ColmapRunner::Progress progress = [&](const std::string& text,
                                              std::optional<double> fraction) {
    setStatus(Stage::Sparse, StageState::Running,
              estimate.text(text, fraction, std::chrono::steady_clock::now()),
              fraction ? static_cast<float>(*fraction) : -1.0f);
  };
  const ColmapRunner::Result result =
      runner.run(project, progress, [this](const gs::colmap::Reconstruction& model) {
        publishReconstruction(model);
      });

  clearPublishedReconstruction();
  {
    std::lock_guard lock(mutex_);
    speedmapCheck_ = result.speedmap;
  }
  // Taken from the project this run was given, so the record matches the frames the solve was told
  // to leave out.
  const std::vector<std::string> excluded = project.excludedFrames;
  updateProject([&](Project& open) { open.solveExcludedFrames = excluded; });
  setStatus(Stage::Sparse, StageState::Done, result.summary, -1.0f);
  diskModelSerial_.fetch_add(1);
}

}  // namespace vesk
