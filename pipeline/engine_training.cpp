/*
 * Carries one training run from its image folder to its finished files, on the engine's worker
 * thread. The dataset is loaded and given its guidance maps, masks and focus region; then the
 * trainer is built, resumed from a checkpoint if asked, and stepped until the iterations are done
 * or a stop comes. After that come the scene files, meshes, checkpoint, held-out scores and
 * report, in that order. Progress is published through updateStatus, and requests arrive through
 * the atomic stop and pause flags. Side files that cannot be written give a warning, while an
 * exception that reaches the outer handler fails the run and releases the trainer.
 */
#include "pipeline/engine.h"

#include "platform/error.h"
#include "core/log_store.h"
#include "files/project_creation.h"
#include "core/technique.h"
#include "core/text.h"
#include "files/look_files.h"
#include "files/scene_look.h"
#include "gs/gpu/device_info.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/checkpoint.h"
#include "gs/train/dataset.h"
#include "gs/train/trainer.h"
#include "mesh/trainer_exports.h"
#include "gs/train/upkeep.h"
#include "pipeline/guidance_maps.h"
#include "pipeline/progress_estimate.h"
#include "pipeline/training_report.h"
#include "pipeline/training_time_estimate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vesk {

namespace {

// Nanoseconds on a clock that never goes back. Its zero point is arbitrary, so only differences
// between two readings mean anything.
std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing out of the run.
bool fileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(pathFromUtf8(path), ignored);
}

// The pointers lead into the trainer's own buffers, so the result must not be used after the
// trainer is gone.
gs::TrainerExtras extrasOf(gs::Trainer& trainer) {
  gs::TrainerExtras extras;
  extras.exposure = &trainer.exposureBuffer();
  extras.sky = &trainer.skyBuffer();
  extras.poseDeltas = &trainer.poseDeltas();
  extras.shDegreeFloor = trainer.shDegreeFloor();
  return extras;
}

void resumeTrainer(gs::Trainer& trainer, const std::string& path) { trainer.resume(path); }

void saveTrainerCheckpoint(gs::Trainer& trainer, const std::string& path) { trainer.saveCheckpoint(path); }

}  // namespace

void Engine::runTraining(TrainJob job) {
  const auto log = [this](std::int32_t level, const std::string& text) {
    if (log_) log_->add(level, text);
  };
  // For runs that end with nothing to show: the trainer goes, and the summary is emptied so that
  // the viewer does not go on naming it.
  const auto releaseScene = [this](std::unique_ptr<gs::TrainerExports>&, std::unique_ptr<gs::Trainer>&) {
    releaseTrainer();
    setSummary(ViewKind::None, 0, {});
  };

  // The trainer and its exports stay with the engine after a good run, so the viewer keeps
  // showing the trained splats.
  std::unique_ptr<gs::Trainer>& trainer = trainer_;
  std::unique_ptr<gs::TrainerExports>& exports = trainerExports_;
  // The old scene goes before anything is loaded, so its GPU memory is free for the new run.
  releaseViewerScene();
  trainedScenePath_.clear();
  {
    std::lock_guard lock(mutex_);
    viewInfo_.kind = ViewKind::Training;
    viewInfo_.count = 0;
    viewInfo_.text = job.projectName;
    // Both serials rise so that pollers holding the old summary or picture notice the change; the
    // emptied frame takes the old scene off the screen.
    viewInfo_.serial += 1;
    latestFrame_.width = 0;
    latestFrame_.height = 0;
    latestFrame_.pixels.clear();
    latestFrame_.serial += 1;
    frameRequests_ += 1;
  }

  try {
    // Taken before loading, so the elapsed time shown during training includes the loading and the
    // guidance maps, with pauses subtracted.
    const std::int64_t startTime = steadyNow();
    double secondsPaused = 0.0;

    const gs::DatasetOptions datasetOptions{job.trainingResolution, job.holdOut, job.holdOutEvery};
    // Images decode on several threads, each reporting its count; the estimate takes one at a time.
    std::mutex loadingMutex;
    ProgressEstimate loading;
    std::int32_t loaded = 0;
    dataset_ = gs::loadDataset(
        job.datasetFolder, datasetOptions,
        [&](std::int32_t done, std::int32_t total) {
          const std::lock_guard lock(loadingMutex);
          // Threads can report out of order. If 12 has been shown, a late 11 is dropped, so the
          // count never runs backwards and the estimate sees only progress.
          if (done <= loaded) return;
          loaded = done;
          const std::string text = "Loading images " + std::to_string(done) + "/" + std::to_string(total);
          // -1 marks a fraction that is not known, which also avoids dividing by a total of zero.
          const double fraction = total > 0 ? static_cast<double>(done) / total : -1.0;
          const std::optional<double> left =
              loading.update(text, fraction >= 0 ? std::optional<double>(fraction) : std::nullopt,
                             ProgressEstimate::Clock::now());
          // Takes the engine mutex while loadingMutex is held, so nothing may lock the two in the
          // opposite order.
          updateStatus([&](TrainStatus& status) {
            status.text = text;
            status.stepFraction = fraction;
            status.firstStepEstimate = left ? *left : -1.0;
          });
        },
        stopRequest_);
    gs::Dataset& dataset = *dataset_;
    for (const std::string& note : dataset.notes) log(2, note);

    const std::string hint = trainingTimeHint(dataset.training.size(), job.options.iterations);
    if (!hint.empty()) log(2, hint);

    if (job.options.depthGuidance || job.options.normalGuidance) {
      GuidanceServices services;
      services.log = log;
      // The estimation's progress is what the first step waits for now.
      services.updateStatus = [this](const std::function<void(TrainStatus&)>& updater) {
        updateStatus([&](TrainStatus& status) {
          // Must come first: the next two lines copy the values it has just set.
          updater(status);
          status.stepFraction = status.guidanceProgress;
          status.firstStepEstimate = status.guidanceSecondsLeft;
        });
      };
      services.stopRequested = [this] { return stopRequest_.load(); };
      loadGuidanceMaps(job, dataset, services);
    }

    const std::filesystem::path masks = pathFromUtf8(job.datasetFolder) / "masks";
    std::error_code ignored;
    // Masks are optional. A missing folder makes this false without an error, and the views train
    // unmasked.
    if (std::filesystem::is_directory(masks, ignored)) {
      const int n = dataset.loadMasks(utf8FromPath(masks), 1024);
      if (n > 0) {
        log(0, "Masks: " + std::to_string(n) + " of " + std::to_string(dataset.training.size()) +
                   " training views leave out what is not the scene \xE2\x80\x94 the scanner's operator "
                   "and the scanner itself");
      }
    }

    if (job.focus) {
      const std::optional<gs::FocusRegion> region = dataset.focusRegion(gs::focusSizeScale(*job.focus));
      if (region) {
        // Has to be set before the trainer is built, because the trainer takes its options from
        // job.options. Without a region the run goes on with no focus.
        job.options.focusRegion = region;
        char line[256];
        std::snprintf(line, sizeof line,
                      "Focus region: %zu of %zu starting points lie in it (radius %.2f around the point "
                      "the cameras look toward); it may take up to %.0f%% of the splats",
                      static_cast<std::size_t>(dataset.countInFocus(*region)),
                      static_cast<std::size_t>(dataset.pointCount()), static_cast<double>(region->radius),
                      static_cast<double>(region->targetShare) * 100.0);
        log(0, line);
      } else {
        log(2, "Focus region is off: these cameras do not look toward a common point, so there is no centre "
               "to concentrate on.");
      }
    }

    log(0, "Loaded " + std::to_string(dataset.training.size() + dataset.heldOut.size()) + " images at up to " +
               std::to_string(dataset.maxWidth) + "x" + std::to_string(dataset.maxHeight));
    const std::string options = optionsList(job.options);
    if (!options.empty()) log(0, "Options: " + options);
    if (job.options.localTone && job.options.exposureCompensation) {
      log(0, "Exposure compensation is part of local tone correction: the per-region correction replaces it.");
    }

    if (!job.resumeFrom.empty()) {
      const gs::CheckpointInfo info = gs::readCheckpointInfo(job.resumeFrom);
      // Applied before the trainer is constructed, so that it is built with the checkpoint's
      // settings rather than changed afterwards.
      if (info.valid) info.applyTo(job.options);
    }

    trainer = std::make_unique<gs::Trainer>(context_, *kernels_, dataset, job.options,
                                            [log](const std::string& text) { log(0, text); });

    // The step this run begins from, 0 unless it resumes. The code below compares the steps taken
    // with it to tell whether this run trained anything.
    std::int32_t startStep = 0;
    if (!job.resumeFrom.empty()) {
      updateStatus([](TrainStatus& status) {
        status.text = "Loading the checkpoint";
        status.stepFraction = -1.0;
        status.firstStepEstimate = -1.0;
      });
      resumeTrainer(*trainer, job.resumeFrom);
      startStep = trainer->stepsTaken();
      const std::uint64_t splats = trainer->liveSplats();
      updateStatus([&](TrainStatus& status) {
        status.step = startStep;
        status.resumedFrom = startStep;
        status.splats = splats;
      });
    }
    trainer->look = viewLook_;
    exports = std::make_unique<gs::TrainerExports>(context_, *kernels_, *trainer, extrasOf(*trainer));
    setSummary(ViewKind::Training, trainer->liveSplats(), job.projectName);

    // The options as the trainer holds them; the estimate and the loop's end follow these.
    const gs::TrainerOptions& trained = trainer->options();
    TrainingTimeEstimate estimator;
    estimator.totalSteps = job.options.iterations;
    if (trained.numDownscales > 0) {
      // The schedule's numbers are copied into the function, so the estimator can ask for the
      // level at any later step without reaching into the trainer.
      estimator.levelAt = [levels = trained.numDownscales, schedule = trained.resolutionSchedule,
                           cap = trainer->levelCap()](std::int32_t step) {
        return TrainingTimeEstimate::coarseToFineLevel(step, levels, schedule, cap);
      };
    }
    const bool mcmc = trained.technique == gs::Technique::MCMC;
    // MCMC follows a target for the splat count that can be computed for any step, so the
    // estimator gets that plan directly.
    if (mcmc) {
      estimator.plannedSplatsAt = [iterations = trained.iterations, growUntil = trained.mcmcGrowUntil,
                                   start = trainer->mcmcStart(), cap = trainer->splatCap()](std::int32_t step) {
        return gs::mcmcSplatTarget(step, iterations, growUntil, start, cap);
      };
    }
    estimator.densifyUntil = trained.refineStop;
    estimator.densifyFrom = trained.refineStart;
    estimator.splatCap = trainer->splatCap();
    if (!job.reportPath.empty()) {
      estimator.earlierSplats =
          readTrainingLog(job.reportPath, gs::techniqueName(trained.technique), job.options.iterations,
                          resolutionText(job.trainingResolution), trained.fineGrowth, trained.occlusionGrowth,
                          trained.pacedGrowth);
    }
    // Widest width times tallest height, which may come from different images, so this is an upper
    // bound. 1920 by 1080 gives 2.0736. The factors are converted first so that the product cannot
    // overflow an integer.
    estimator.megapixels = static_cast<double>(dataset.maxWidth) * static_cast<double>(dataset.maxHeight) / 1e6;
    estimator.resetInterval = mcmc ? 0 : trainer->opacityResetInterval();
    estimator.finerGrowth = trained.fineGrowth;
    // With both depth and normal guidance this is 1.5 + 0.5 + 0.5 = 2.5; MCMC counts none.
    estimator.overhead =
        mcmc ? 0.0 : 1.5 + (trained.depthGuidance ? 0.5 : 0.0) + (trained.normalGuidance ? 0.5 : 0.0);

    std::deque<std::uint64_t> window;
    const std::int32_t iterations = trained.iterations;
    // A checkpoint already at the last iteration skips the loop and goes straight to the export.
    // Stop is tested ahead of pause on each round, so a paused run can be stopped.
    while (trainer->stepsTaken() < iterations && !stopRequest_.load()) {
      if (pauseRequest_.load()) {
        trainer->pauseClock();
        const std::int64_t pausedAt = steadyNow();
        updateStatus([](TrainStatus& status) {
          status.state = TrainStatus::State::Paused;
          status.text = "Paused";
        });
        // The worker is held here while paused, so the viewport has to be drawn from this loop;
        // jobs posted meanwhile wait in the queue until the run ends.
        renderViewport(true);
        {
          std::unique_lock lock(mutex_);
          // setPaused does not signal the condition, so the 30 ms limit is what makes the loop
          // look at the flags again.
          wake_.wait_for(lock, std::chrono::milliseconds(30));
        }
        // Each round adds its own length, drawing included, so the elapsed time stands still
        // during a pause.
        secondsPaused += static_cast<double>(steadyNow() - pausedAt) / 1e9;
        continue;
      }

      // The flag is true when the step about to run is a multiple of 50: with 49 steps taken, step
      // 50 gets it. The steps logged below, at multiples of 500 and 1000, are therefore among
      // them.
      const gs::StepStats stats = trainer->step((trainer->stepsTaken() + 1) % 50 == 0);
      if (!stats.note.empty() && stats.step % 500 == 0) {
        log(0, "step " + std::to_string(stats.step) + ": " + stats.note);
      }
      const double elapsed = static_cast<double>(steadyNow() - startTime) / 1e9 - secondsPaused;
      window.push_back(stats.splats);
      if (window.size() > 50) window.pop_front();
      // The mean of up to 50 recent splat counts. Early on it divides by the shorter length, which
      // is at least 1 because a count has just been added.
      const std::uint64_t mean = std::accumulate(window.begin(), window.end(), std::uint64_t{0}) / window.size();
      estimator.observe(stats.step, mean, stats.level, stats.msPerStep);
      // Observations use the smoothed count, but the forecast starts from the splats there are
      // now. Without an estimate the status shows -1.
      const std::optional<TrainingTimeEstimate::Estimate> estimate = estimator.estimate(stats.step, stats.splats);
      updateStatus([&](TrainStatus& status) {
        status.state = TrainStatus::State::Training;
        status.text = "Training";
        status.secondsLeft = estimate ? estimate->seconds : -1.0;
        status.secondsLeftRough = estimate && estimate->rough;
        status.stepFraction = -1.0;
        status.firstStepEstimate = -1.0;
        status.step = stats.step;
        status.splats = stats.splats;
        status.msPerStep = stats.msPerStep;
        status.shDegree = stats.shDegree;
        status.level = stats.level;
        status.elapsedSeconds = elapsed;
        // Not every step need carry a loss. The status keeps the last one in between, and the
        // history gets an entry only for steps that have one.
        if (stats.loss) {
          status.loss = *stats.loss;
          status.trainPsnr = stats.psnr ? *stats.psnr : 0.0f;
          status.hasLoss = true;
          status.lossHistory.push_back({stats.step, *stats.loss});
        }
        // The summary is guarded by the same mutex as the status, which updateStatus holds while
        // this runs.
        viewInfo_.count = stats.splats;
      });
      if (stats.step % 1000 == 0 && stats.loss) {
        char loss[64];
        std::snprintf(loss, sizeof loss, "%f", static_cast<double>(*stats.loss));
        log(0, "step " + std::to_string(stats.step) + "/" + std::to_string(job.options.iterations) + ": loss " +
                   loss + ", " + std::to_string(stats.splats) + " splats, " +
                   std::to_string(static_cast<long long>(stats.msPerStep)) + " ms/step");
      }
      // Drawn on this thread between steps, so drawing and training never use the trainer at the
      // same time.
      if (viewerEnabled_.load()) renderViewport(false);
    }

    bool stoppedEarly = false;
    // A stop that arrives during the last step changes nothing: with all iterations taken, the run
    // counts as done.
    if (stopRequest_.load() && trainer->stepsTaken() < iterations) {
      // A run resumed at step 7000 and stopped at 7000 has added nothing, so it leaves before any
      // file is written or removed.
      if (trainer->stepsTaken() <= startStep) {
        log(2, "Stopped before the first step \xE2\x80\x94 nothing was trained.");
        releaseScene(exports, trainer);
        updateStatus([](TrainStatus& status) {
          status.state = TrainStatus::State::Stopped;
          status.text = "Stopped before the first step";
          status.scenePath.clear();
        });
        return;
      }
      log(2, "Training stopped at step " + std::to_string(trainer->stepsTaken()) + "; exporting anyway.");
      stoppedEarly = true;
    }

    const std::vector<gs::CameraRefinementEntry> refinement = exports->cameraRefinementSummary();
    if (!refinement.empty()) {
      std::vector<double> turns, moves;
      for (const gs::CameraRefinementEntry& entry : refinement) {
        turns.push_back(entry.degrees);
        moves.push_back(entry.length);
      }
      // Turns and moves are sorted apart, so the medians and maxima reported may belong to
      // different cameras.
      std::sort(turns.begin(), turns.end());
      std::sort(moves.begin(), moves.end());
      // With an even count this picks the upper of the two middle values: index 2 of 4.
      const std::size_t middle = turns.size() / 2;
      // The floor keeps the percentages from dividing by zero. A median move of 0.02 in an extent
      // of 4 is reported as 0.5%.
      const double extent = std::max(1e-9, static_cast<double>(dataset.extent));
      char line[320];
      std::snprintf(line, sizeof line,
                    "Camera refinement: cameras turned by a median of %.2f\xC2\xB0 (at most %.2f\xC2\xB0) and moved "
                    "by a median of %.3g (at most %.3g) in the solve's units \xE2\x80\x94 %.1f%% and %.1f%% of the "
                    "cameras' extent",
                    turns[middle], turns.back(), moves[middle], moves.back(), moves[middle] * 100.0 / extent,
                    moves.back() * 100.0 / extent);
      log(0, line);
    }

    updateStatus([](TrainStatus& status) {
      status.state = TrainStatus::State::Exporting;
      status.text = "Exporting";
    });

    // Stays empty without exposure compensation, and then no photo can be matched below.
    std::map<std::string, gs::SceneLook> corrections;
    if (job.options.exposureCompensation) {
      for (gs::ExposureCorrection& entry : exports->exposureCorrections()) {
        corrections[entry.imageName] = entry.look;
      }
      if (!job.exposurePath.empty()) {
        // A failed write is only a warning, because the scene's look is worked out from the
        // corrections in memory.
        try {
          writeLooks(job.exposurePath, corrections);
        } catch (const std::exception& error) {
          log(2, std::string("Could not save the per-photo exposure corrections: ") + error.what());
        }
      }
    } else if (!job.exposurePath.empty()) {
      std::error_code removeFailure;
      // Corrections left from an earlier run would not belong to this scene. The error_code form
      // lets a missing file pass silently.
      std::filesystem::remove(pathFromUtf8(job.exposurePath), removeFailure);
    }

    const std::string& photo = job.settings.sceneMatchPhoto;
    const bool photoKnown = !photo.empty() && corrections.count(photo) > 0;
    if (!photo.empty() && !photoKnown) {
      log(2, "No exposure correction for " + photo +
                 " \xE2\x80\x94 the scene keeps the photos' average colour. Matching a photo needs exposure "
                 "compensation.");
    }
    const gs::SceneLook look = gs::lookFromGrading(job.settings, corrections);
    if (!gs::SceneLook::isIdentity(look)) {
      log(0, "Scene look: " + gs::lookDescription(job.settings, photoKnown ? photo : std::string()));
    }

    std::string scenePath;
    if (!job.plyPath.empty()) {
      const std::filesystem::path parent = pathFromUtf8(job.plyPath).parent_path();
      // A bare file name has no parent folder, so there is nothing to create.
      if (!parent.empty()) std::filesystem::create_directories(parent);
      exports->exportPly(job.plyPath, look);
      // Set once the export has returned. If it throws, the outer handler fails the run, unlike
      // the look file, whose failure is only logged.
      scenePath = job.plyPath;
      trainedScenePath_ = job.plyPath;
      log(1, "Wrote " + fileNameOf(job.plyPath));
    }
    if (!job.splatPath.empty()) {
      exports->exportSplat(job.splatPath, look);
      log(1, "Wrote " + fileNameOf(job.splatPath));
    }
    // The look is recorded only beside a scene file that was written with it.
    if ((!job.plyPath.empty() || !job.splatPath.empty()) && !job.lookPath.empty()) {
      try {
        writeLookJson(job.lookPath, look);
      } catch (const std::exception& error) {
        log(2, std::string("Could not record the scene's look: ") + error.what());
      }
    }

    MeshExportOutcome meshes;
    if (!job.colliderPath.empty() || !job.glbPath.empty()) {
      // The stop that ended training has been acted on. Left set, it would cancel the meshes at
      // once; cleared, a new stop can still cancel them.
      stopRequest_.store(false);
      MeshExportJob request;
      request.colliderPath = job.colliderPath;
      request.glbPath = job.glbPath;
      request.collider = job.collider;
      request.texturedMesh = job.texturedMesh;
      request.colliderLabel = job.colliderLabel;
      request.texturedMeshLabel = job.texturedMeshLabel;
      request.look = look;
      // Without splats no builder is called, and each mesh that was asked for gets its reason
      // directly.
      if (trainer->liveSplats() > 0) {
        meshes = buildMeshes(
            request,
            [&](const gs::ColliderOptions& options, const gs::Progress& progress, const gs::Cancel& cancel) {
              return exports->buildCollider(options, progress, cancel);
            },
            [&](const gs::TexturedMeshOptions& options, const gs::Progress& progress, const gs::Cancel& cancel) {
              return exports->buildTexturedMesh(options, progress, cancel);
            },
            look, look, stopRequest_);
      } else {
        if (!job.colliderPath.empty()) meshes.colliderFailure = "the scene has no splats";
        if (!job.glbPath.empty()) meshes.texturedMeshFailure = "the scene has no splats";
      }
    }

    // Only a run that did not try to checkpoint may clear an older file: after a failed write the
    // earlier checkpoint is all that is left to continue from.
    const std::int32_t finalStep = trainer->stepsTaken();
    bool checkpointTried = false;
    // A resumed run that took no step has nothing newer to save.
    if (!job.checkpointPath.empty() && job.saveCheckpoint && finalStep > startStep) {
      // Set before the write, so a failed attempt also counts and the older file survives.
      checkpointTried = true;
      updateStatus([](TrainStatus& status) { status.text = "Saving the checkpoint"; });
      try {
        saveTrainerCheckpoint(*trainer, job.checkpointPath);
        log(1, "Wrote " + fileNameOf(job.checkpointPath) + " (step " + std::to_string(finalStep) + ")");
      } catch (const std::exception& error) {
        log(2, std::string("Could not write the checkpoint: ") + error.what());
      }
    }
    // A resumed run never deletes the file, since it may be the checkpoint it started from.
    if (job.resumeFrom.empty() && finalStep > startStep && !checkpointTried && !job.checkpointPath.empty() &&
        fileExists(job.checkpointPath)) {
      std::error_code removeFailure;
      if (std::filesystem::remove(pathFromUtf8(job.checkpointPath), removeFailure)) {
        log(0, "Removed " + fileNameOf(job.checkpointPath) + " from an earlier run \xE2\x80\x94 it described a "
                   "different scene.");
      }
    }

    // Scored after the scene files and the checkpoint are on disk: a failure here loses nothing.
    if (job.evaluateHeldOut && !dataset.heldOut.empty() && trainer->stepsTaken() > 0) {
      updateStatus([](TrainStatus& status) {
        status.state = TrainStatus::State::Evaluating;
        status.text = "Evaluating held-out views";
      });
      try {
        const gs::HeldOutScores scores = exports->evaluateHeldOut();
        updateStatus([&](TrainStatus& status) {
          status.heldOutPsnr = scores.psnr;
          status.heldOutSsim = scores.ssim;
          status.heldOutL1 = scores.l1;
          status.heldOutViews = scores.views;
          // Tells real scores from values that were never filled in; it stays unset if scoring
          // throws.
          status.hasHeldOut = true;
        });
        char line[160];
        std::snprintf(line, sizeof line, "Held-out views (%d): PSNR %.2f dB, SSIM %.4f, L1 %.4f", scores.views,
                      static_cast<double>(scores.psnr), static_cast<double>(scores.ssim),
                      static_cast<double>(scores.l1));
        log(1, line);
      } catch (const std::exception& error) {
        log(2, std::string("Could not score the held-out views: ") + error.what() +
                   " The trained scene is saved all the same.");
      }
    }

    const std::uint64_t splats = trainer->liveSplats();
    TrainStatus finalStatus;
    {
      // The final fields change under one lock, so a poller that sees Done or Stopped also finds
      // the scene path and the mesh failures. The copy lets the report be written without holding
      // the mutex.
      std::lock_guard lock(mutex_);
      status_.state = stoppedEarly ? TrainStatus::State::Stopped : TrainStatus::State::Done;
      status_.text = stoppedEarly ? "Stopped early (exported)" : "Done";
      status_.scenePath = scenePath;
      status_.splats = splats;
      status_.colliderFailure = meshes.colliderFailure;
      status_.texturedMeshFailure = meshes.texturedMeshFailure;
      finalStatus = status_;
    }
    writeTrainingReport(job, finalStatus, context_.info().describe());
  } catch (const std::exception& error) {
    const std::string text = error.what();
    // Both tests are needed: an error that merely coincides with a stop request is still reported
    // as a failure.
    const bool stopped = stopRequest_.load() && text == "Cancelled";
    if (stopped) {
      log(2, "Stopped while the dataset was loading \xE2\x80\x94 nothing was trained.");
    } else {
      log(3, "Training failed: " + text);
    }
    // The trainer is released before the state changes, so it is gone by the time a caller sees
    // that the run has ended and may start another.
    releaseScene(exports, trainer);
    updateStatus([&](TrainStatus& status) {
      if (stopped) {
        status.state = TrainStatus::State::Stopped;
        status.text = "Stopped while loading";
        status.scenePath.clear();
      } else {
        status.state = TrainStatus::State::Failed;
        status.text = text;
      }
    });
  }
}

}  // namespace vesk
