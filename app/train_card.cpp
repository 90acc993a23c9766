// The "Train Gaussians" card: the engine's run with pause, resume and stop, live figures and
// the training settings.
#include "app/app.h"

#include "app/changed_fields.h"
#include "app/sidebar_helpers.h"
#include "app/train_notices.h"
#include "files/colmap_model.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "pipeline/train_job.h"
#include "pipeline/train_status.h"
#include "core/project_paths.h"
#include "ui/fonts.h"
#include "ui/setting_rows.h"
#include "ui/training_settings_panel.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace vesk {

// Tries three sources in order: the engine's own figure, the steps left times the time per step,
// then the estimate made before the first step. A negative value means unknown and ends as a dash;
// "~" marks a rough figure.
std::string timeLeftText(const TrainStatus& train, bool active) {
  if (!active) return "—";
  double seconds = -1;
  bool rough = false;
  if (train.secondsLeft >= 0) {
    seconds = train.secondsLeft;
    rough = train.secondsLeftRough;
  } else if (train.step > 0 && train.msPerStep > 0) {
    // At step 10000 of 30000 and 12.5 ms per step this gives 20000 × 12.5 / 1000 = 250 seconds.
    seconds = (train.totalSteps - train.step) * train.msPerStep / 1000.0;
    rough = true;
  } else if (train.step == 0 && train.firstStepEstimate >= 0) {
    seconds = train.firstStepEstimate;
    rough = true;
  }
  if (seconds < 0) return "—";
  return (rough ? "~" : "") + durationText(seconds);
}

std::string firstStepText(const TrainStatus& train) {
  if (train.firstStepEstimate < 0) return "Estimating time left…";
  return "~" + durationText(train.firstStepEstimate) + " left";
}

// Nothing runs and the dataset holds a solved model.
ContinueLine continueLine(int technique, const gs::CheckpointHeader& header, bool pastGrowth,
                          std::uint64_t checkpointBudget, std::int32_t resume,
                          std::int32_t target) {
  // Technique codes are reduced to zero or non-zero on both sides before they are compared.
  const bool checkpointMcmc = header.technique != 0;
  if ((technique != 0) != checkpointMcmc)
    return {"The checkpoint was trained with the other technique.", true};
  // A negative count is shown as 0, since the cast to unsigned would turn it into a huge number.
  const auto grouped = [](std::int64_t n) {
    return groupedNumber(static_cast<unsigned long long>(n < 0 ? 0 : n));
  };
  // A resume step before the checkpoint's own means going back. With a checkpoint at 30000, a
  // resume step of 15000 and a target of 30000, the text announces 15000 steps.
  if (resume < target && resume < static_cast<std::int64_t>(header.step))
    return {"For the larger budget the run goes back to step " + grouped(resume) + " and trains " +
                grouped(target - resume) + " steps from there, adding splats as it goes.",
            false};
  // No going back here: resuming at 30000 with a target of 40000 announces 10000 more steps.
  if (resume < target) return {"Trains " + grouped(target - resume) + " more steps.", false};
  // From here on the resume step has reached the target, so there is nothing left to train.
  // pastGrowth decides whether a larger splat budget is offered as a second way to continue.
  if (pastGrowth)
    return {"To continue, set Iterations above " + grouped(header.step) +
                " or the splat budget above " + formatCount(checkpointBudget) + ".",
            true};
  return {"To continue, set Iterations above " + grouped(header.step) +
              ". The last run stopped adding splats on its own, at " + formatCount(header.splats) +
              ", so a larger splat budget would add none.",
          true};
}

// One cached entry is shared by all callers. The lock is held during the file read too, so a
// second caller waits for that result instead of reading the file again.
gs::CheckpointInfo cachedCheckpointInfo(const Project& project, gs::CheckpointExtension* extension) {
  // The header is read again at most once a second for the same file.
  struct Cached {
    std::string path;
    std::chrono::steady_clock::time_point read;
    gs::CheckpointInfo info;
    gs::CheckpointExtension extension;
  };
  static std::mutex mutex;
  static Cached cached;
  const std::string path = checkpointPath(project.folder);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  // Another project's path forces a read at once, whatever the age of the entry. A failed read is
  // kept for the same second as a good one.
  if (path != cached.path || now - cached.read >= std::chrono::seconds(1)) {
    cached.path = path;
    cached.read = now;
    // Cleared first so that values from the previous file cannot remain when the new one fills
    // none in.
    cached.extension = {};
    cached.info = gs::readCheckpointInfo(path, &cached.extension);
  }
  if (extension) *extension = cached.extension;
  return cached.info;
}

bool App::canTrain(const Project& project) const { return hasSolvedModel(project); }

// Combines two sources: the pipeline's status for the stage and the engine's live status, which
// takes over while a run is active. The settings are edited on a copy and handed back to the
// pipeline at the end if something changed.
void App::trainCard(const Project& project) {
  using ui::scaled;
  using State = TrainStatus::State;
  const StageStatus status = pipeline->status(Stage::Train);
  const TrainStatus train = engine ? engine->status() : TrainStatus();
  // Relies on the order of the State enum: every value from Loading to Exporting counts as active,
  // so a new state must be placed with that in mind.
  const bool active = train.state >= State::Loading && train.state <= State::Exporting;
  const int state = active ? ui::Active : cardStateOf(status.state);
  // A stage that has not run shows the chosen technique. The pause text and then "Queued" can
  // replace this line, in that order.
  std::string line = status.state != StageState::NotRun
                         ? status.text
                         : ui::techniqueTitle(static_cast<int>(project.training.technique));
  if (active && train.state == State::Paused)
    line = "Paused at iteration " + groupedNumber(static_cast<unsigned long long>(train.step));
  std::optional<ImVec4> lineColour;
  if (pipeline->isQueued(Stage::Train)) {
    line = "Queued";
    lineColour = ui::kPurple;
  }
  ui::beginCard("##train", ui::kPurple, state);
  stageCardHeader(3, "Train Gaussians", line, state, ui::kPurple, lineColour);
  // In Training and Paused the pause and stop buttons take this place; the other active states
  // keep the Train button.
  bool startButton = !active || train.state == State::Loading || train.state == State::Evaluating ||
                     train.state == State::Exporting;
  if (active && (train.state == State::Training || train.state == State::Paused)) {
    const bool paused = train.state == State::Paused;
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - scaled(56));
    if (ui::iconToolButton("##pause", paused ? ui::Play : ui::Pause, scaled(11), ui::kText,
                           paused ? "Resume" : "Pause"))
      engine->setPaused(!paused);
    ImGui::SameLine(0, scaled(4));
    if (ui::iconToolButton("##stop", ui::Stop, scaled(11), ui::kText,
                           "Stop and export what's trained so far"))
      engine->stop();
  } else if (!active && queueChip(Stage::Train)) {
    // When queueChip() returns true, it takes the Train button's place.
    startButton = false;
  }
  if (startButton) {
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - scaled(46));
    ImGui::BeginDisabled(!canTrain(project));
    if (ui::button("Train", ui::Compact)) pipeline->run(Stage::Train, Stage::Train);
    ImGui::EndDisabled();
  }
  if (status.state == StageState::Running || active) {
    // Without a known total, or while loading, -1 is passed instead of a fraction, which also
    // avoids dividing by zero. Step 7500 of 30000 gives 0.25.
    const bool sweep = train.totalSteps < 1 || train.state == State::Loading;
    ui::progressBar(sweep ? -1.0f : static_cast<float>(train.step) / train.totalSteps, 4);
  }
  // The figures stay after a run has ended, as long as it made a step; "Left" then shows a dash.
  if (active || train.step >= 1) {
    ImGui::Spacing();
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", train.msPerStep);
    statStrip({{"Iteration", groupedNumber(static_cast<unsigned long long>(train.step))},
               {"Splats", ui::compactCount(train.splats)},
               {"ms/step", ms},
               {"Left", timeLeftText(train, active)}});
  }
  // Called before the facts below are filled in, since several of them are read from projectView.
  refreshProjectFiles(project);
  TrainNoticeFacts facts;
  facts.stageActive = pipeline->currentStage().active;
  facts.runActive = active;
  facts.speedmapDataset = projectView.speedmapDataset;
  facts.speedmapCheck = pipeline->speedmapCheck().has_value();
  facts.solvedModel = projectView.solvedModel;
  facts.frames = projectView.frameCount;
  facts.placed = projectView.registeredImages;
  facts.knownIntrinsics = project.knownIntrinsics.has_value();
  facts.speedmapSolver = project.sparse.solver == SolverKind::Speedmap;
  for (const std::string& notice : trainNotices(facts)) ui::noticeText(notice, ui::kOrange, true);
  ImGui::PushID("train");
  if (drawerHeader(trainDrawerOpen, "Settings")) {
    ImGui::BeginDisabled(active);
    // The state before editing is kept so that the changed fields can be told apart later.
    const TrainingSettings before = project.training;
    TrainingSettings edited = before;
    // 0 is passed to the settings panel when there is no Vulkan context.
    const std::uint64_t memory = vulkan ? vulkan->info().vramBytes : 0;
    bool changed = ui::trainingSettingsPanel(edited, memory, true, settingsImageCount(facts));
    ImGui::Spacing();
    ui::smallText("CHECKPOINT", ui::kPurple);
    // |= evaluates its right side in any case, so this row is drawn even when the panel above
    // already reported a change; || would skip it.
    changed |= ui::toggleSetting(
        "Save checkpoint",
        "Leaves output/checkpoint.vesk when a run ends or is stopped: the splats as they train, "
        "the optimiser's state and the step reached. A later run can continue from it instead of "
        "starting over. About 700 MB per million splats; each run replaces the last one's.",
        nullptr, edited.saveCheckpoint);
    gs::CheckpointExtension extension;
    const gs::CheckpointInfo info = cachedCheckpointInfo(project, &extension);
    if (info.valid) {
      changed |= ui::toggleSetting(
          "Continue from checkpoint",
          "Carries on from output/checkpoint.vesk — the splats and the optimiser state the last run "
          "ended with — instead of starting over from the sparse points. Set Iterations above the "
          "step it reached, or the splat budget above what it has, or both; the technique must "
          "match. A run stopped part way and continued to the same length picks up the schedule "
          "it left. With a larger budget the run goes back to the point in its schedule where "
          "splats are still being added, and trains from there to the end. Every run leaves a new "
          "checkpoint, so a scene can be trained further in several sittings.",
          nullptr, edited.continueFromCheckpoint);
      ui::noticeText("Checkpoint: step " + groupedNumber(info.header.step) + " · " +
                         (info.header.technique != 0 ? "MCMC" : "Vanilla") + " · " +
                         formatCount(info.header.splats) + " splats",
                     ui::kDimText, false);
      if (edited.continueFromCheckpoint) {
        // The forecast is worked out on a copy holding this frame's edits, so it follows the
        // sliders before the project itself is updated.
        Project planned = project;
        planned.training = edited;
        TrainJob job = trainJobFor(planned, planned.datasetReady());
        // Applied before resumeStep() is asked, because that call takes the same options.
        info.applyTo(job.options);
        // A budget of 0 in the extension falls back to the cap stored in the header.
        const std::uint64_t budget = extension.splatBudget ? extension.splatBudget
                                                           : info.header.splatCap;
        const ContinueLine next = continueLine(static_cast<int>(edited.technique), info.header,
                                               info.pastGrowth(), budget,
                                               info.resumeStep(job.options), edited.iterations);
        ui::noticeText(next.text, next.warning ? ui::kOrange : ui::kDimText, next.warning);
      }
    }
    ImGui::EndDisabled();
    if (changed) {
      // Both copies are captured by value, so the function does not depend on this frame's locals.
      // It merges the edit into the open project instead of overwriting all of its training
      // settings.
      pipeline->updateProject([before, edited](Project& open) {
        copyChangedTraining(open.training, before, edited);
      });
      // A running job reads the switch at once; an idle engine takes it from the next run.
      if (engine && engine->isBusy()) engine->setViewerEnabled(edited.visualizerEnabled);
    }
  }
  ImGui::PopID();
  ui::endCard();
}

}  // namespace vesk
