/*
 * Runs the training stage. An imported dataset is first undistorted and, if possible, given more
 * points; then a model to train from must be found, the job is built and the engine is started.
 * From there this thread only polls: about ten times a second it copies the engine's state into
 * the stage status and passes a cancel on. Failures leave as exceptions, while a stopped run ends
 * as Done with a text that tells what came of it.
 */
#include "pipeline/pipeline.h"

#include "core/log_store.h"
#include "core/preferences.h"
#include "files/project_files.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "core/tool_discovery.h"
#include "files/colmap_model.h"
#include "gs/train/checkpoint_continue.h"
#include "pipeline/engine.h"
#include "pipeline/train_job.h"
#include "solve/colmap_runner.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vesk {

namespace {

// "Stopped at step 1234, exported", "7000 splats, PSNR 28.12" and the like.
std::string trainedText(const TrainStatus& status) {
  if (status.state == TrainStatus::State::Stopped) {
    if (!status.scenePath.empty()) {
      return "Stopped at step " + std::to_string(status.step) + ", exported";
    }
    return status.text + " \xE2\x80\x94 nothing was trained";
  }
  std::string text = std::to_string(status.splats) + " splats";
  if (status.hasHeldOut) {
    char psnr[64];
    std::snprintf(psnr, sizeof psnr, "%f", static_cast<double>(status.heldOutPsnr));
    // Cuts to five characters and does not round: 28.129 shows as 28.12, and 9.8765 as 9.876.
    text += ", PSNR " + std::string(psnr).substr(0, 5);
  }
  return text;
}

}  // namespace

void Pipeline::runTrain(const Project& project) {
  const auto progress = [this](const std::string& text, std::optional<double> fraction) {
    setStatus(Stage::Train, StageState::Running, text,
              fraction ? static_cast<float>(*fraction) : -1.0f);
  };

  if (!project.externalDataset.empty()) {
    ColmapRunner runner(findColmap(preferences_ ? preferences_->colmapPath : std::string()), log_,
                        &cancel_, &engine_.context());
    // Not guarded like the triangulation below: an exception here ends the stage, since only the
    // extra points are optional.
    if (runner.undistort(project, progress)) diskModelSerial_.fetch_add(1);
    try {
      if (runner.triangulateGivenPoses(project, progress)) diskModelSerial_.fetch_add(1);
    } catch (const std::exception& error) {
      // A cancel can surface as an exception too. Without this it would be logged as a failed
      // triangulation and training would go on.
      if (cancel_.load()) throw;
      logLine(2, std::string("Could not triangulate more points (") + error.what() +
                     ") \xE2\x80\x94 training starts from the points the reconstruction came with.");
    }
  }

  const std::string dataFolder = project.datasetReady();
  if (gs::colmap::findModel(dataFolder).empty()) {
    // A recorded speedmap check explains the absent model, so the stage goes back to not run and
    // returns normally; without one this is an error.
    if (!speedmapCheck()) {
      throw std::runtime_error("There is no camera solve to train from. Run Camera solve first.");
    }
    logLine(0, "Speedmap left nothing to train from \xE2\x80\x94 training skipped.");
    setStatus(Stage::Train, StageState::NotRun, "Not run", -1.0f);
    return;
  }

  if (hasSpeedmapDataset(project)) {
    logLine(2,
            "Training from a Speedmap check: rough cameras and a share of a video's frames, so the "
            "scene comes out softer than a full solve's. For testing \xE2\x80\x94 solve with COLMAP "
            "or Depmap for a final scene.");
  }

  TrainJob job = trainJobFor(project, dataFolder);
  // trainJobFor has filled this in unchecked. It is set again below only after the checkpoint is
  // found to fit the job's options, for which an empty reason stands.
  job.resumeFrom.clear();
  if (project.training.continueFromCheckpoint) {
    const std::string checkpoint = checkpointPath(project.folder);
    const std::string reason = gs::checkContinueFromCheckpoint(checkpoint, job.options);
    if (!reason.empty()) throw std::runtime_error(reason);
    job.resumeFrom = checkpoint;
  }
  std::error_code ignored;
  std::filesystem::create_directories(pathFromUtf8(outputDir(project.folder)), ignored);

  logLine(0, "Training with " + gs::techniqueName(job.options.technique) + ", " +
                 std::to_string(job.options.iterations) + " iterations");
  engine_.setViewerEnabled(project.training.visualizerEnabled);
  engine_.startTraining(job);

  TrainStatus status;
  // Relies on the engine having left Idle when startTraining returns, because Idle is not an
  // active state and would end the loop at once. The last copy taken is the final status used
  // after the loop.
  for (;;) {
    status = engine_.status();
    if (!isRunActive(status.state)) break;
    // Only asks the engine to stop. The loop keeps waiting until the run has really ended, so an
    // export after an early stop can finish, and the request is repeated on each turn until then.
    if (cancel_.load()) engine_.stop();
    // Guards the division while the total is not yet known; 250 of 1000 steps gives 0.25.
    const float fraction =
        status.totalSteps < 1 ? -1.0f
                              : static_cast<float>(status.step) / static_cast<float>(status.totalSteps);
    if (status.state == TrainStatus::State::Loading) {
      setStatus(Stage::Train, StageState::Running, status.text, -1.0f);
    } else if (status.state == TrainStatus::State::Training) {
      setStatus(Stage::Train, StageState::Running,
                "Step " + std::to_string(status.step) + "/" + std::to_string(status.totalSteps),
                fraction);
    } else {
      // Reached while paused, evaluating or exporting, where the engine's own text says more than
      // a step count.
      setStatus(Stage::Train, StageState::Running, status.text, fraction);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  if (status.state == TrainStatus::State::Failed) throw std::runtime_error(status.text);
  setStatus(Stage::Train, StageState::Done, trainedText(status), 1.0f);
}

}  // namespace vesk
