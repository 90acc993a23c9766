// The "Sparse reconstruction" card: its state, Run or Queue, the COLMAP warning and the sparse
// settings.
#include "app/app.h"

#include "app/changed_fields.h"
#include "app/sidebar_helpers.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/project_files.h"
#include "pipeline/pipeline.h"
#include "ui/fonts.h"
#include "ui/sparse_settings_panel.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

namespace vesk {

std::string sparseSubtitle(int frameCount) {
  if (frameCount <= 0) return "COLMAP structure-from-motion";
  return std::to_string(frameCount) + " frames ready · COLMAP";
}

// One background read's result. The worker fills it alone and hands it over through the future, so
// it needs no lock.
struct App::FilesRead {
  std::string folder;  // the project read
  int frames = 0;
  bool speedmapDataset = false, solvedModel = false;
  std::optional<HeldOutScores> scores;
};

// Called each time the card is drawn: first collects a finished read without blocking, then starts
// the next one if it is due. At most one read runs at a time.
void App::refreshProjectFiles(const Project& project) {
  ProjectView& view = projectView;
  if (filesTask.valid() &&
      filesTask.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // get() also leaves the future invalid, which is what lets the check further down start
    // another read.
    const std::shared_ptr<FilesRead> read = filesTask.get();
    // The open project may have changed during the read; a result for another folder is dropped.
    if (read->folder == project.folder) {
      view.frameCount = read->frames;
      view.speedmapDataset = read->speedmapDataset;
      view.solvedModel = read->solvedModel;
      view.reportScores = read->scores;
      view.filesRead = true;
    }
  }
  // A folder scan and a read of the solve: off this thread, at most every 2 s.
  const double now = ImGui::GetTime();
  // The 2 s count from the request: one made at 10.0 and done at 10.5 is followed by the next at
  // 12.0. Until a first result is accepted there is no such wait, so a newly opened project is
  // read as soon as the worker is free.
  if (filesTask.valid() || (view.filesRead && now - view.filesAsked < 2.0)) return;
  view.filesAsked = now;
  // The project is captured by copy, so the worker never touches the one being edited. The future
  // assigned to is invalid by now; replacing one whose task still ran would block this thread.
  filesTask = std::async(std::launch::async, [project] {
    auto read = std::make_shared<FilesRead>();
    // Set before anything can throw, so a failed read still matches its project and counts as
    // done.
    read->folder = project.folder;
    try {
      read->frames = findProjectFiles(project).frames;
      read->speedmapDataset = hasSpeedmapDataset(project);
      read->solvedModel = !gs::colmap::findModel(project.datasetReady()).empty();
      std::ifstream report(pathFromUtf8(trainingLogPath(project.folder)));
      // Without a log the scores stay empty, which also clears those of an earlier read.
      if (report) {
        std::stringstream text;
        text << report.rdbuf();
        read->scores = lastHeldOutScores(text.str());
      }
    } catch (const std::exception&) {
      // An unreadable folder counts as empty; the next read tries again.
    }
    return read;
  });
}

void App::sparseCard(const Project& project) {
  using ui::scaled;
  // Comes first so that the subtitle and the Run button below use a result that arrived this
  // frame.
  refreshProjectFiles(project);
  const StageStatus status = pipeline->status(Stage::Sparse);
  const int state = cardStateOf(status.state);
  ui::beginCard("##sparse", ui::kIndigo, state);
  std::string line = status.state != StageState::NotRun ? status.text : sparseSubtitle(projectView.frameCount);
  std::optional<ImVec4> lineColour;
  // Being queued replaces the text of an earlier run as well as the subtitle.
  if (pipeline->isQueued(Stage::Sparse)) {
    line = "Queued";
    lineColour = ui::kIndigo;
  }
  stageCardHeader(2, "Sparse reconstruction", line, state, ui::kIndigo, lineColour);
  if (!queueChip(Stage::Sparse)) {
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - scaled(40));
    // frameCount is 0 until the first read is in, so Run stays disabled until frames are known to
    // exist.
    ImGui::BeginDisabled(isBusy() || projectView.frameCount == 0);
    if (ui::button("Run", ui::Compact)) pipeline->run(Stage::Sparse, Stage::Sparse);
    ImGui::EndDisabled();
  }
  if (status.state == StageState::Running) ui::progressBar(status.progress, 4);
  if (colmapExecutable.empty() && status.state != StageState::Done)
    ui::noticeText("COLMAP was not found. Set its folder in Preferences (the gear in the status "
                   "bar).",
                   ui::kOrange, true);
  // Sets this drawer apart from others labelled "Settings", since drawerHeader uses the label as
  // its ID.
  ImGui::PushID("sparse");
  if (drawerHeader(sparseDrawerOpen, "Settings")) {
    // Begins after the header, so the drawer can still be opened and read while work is running.
    ImGui::BeginDisabled(isBusy());
    const bool exact =
        project.knownIntrinsics && project.knownIntrinsics->cameraModel == "PINHOLE";
    // The panel edits a copy, and a change reaches the project only through updateProject. Both
    // the settings before and after the edit go along by value, so the callback does not rely on
    // these locals.
    const SparseSettings before = project.sparse;
    SparseSettings edited = before;
    if (ui::sparseSettingsPanel(edited, exact, project.inputs, true))
      pipeline->updateProject([before, edited](Project& open) {
        copyChangedSparse(open.sparse, before, edited);
      });
    ImGui::EndDisabled();
  }
  ImGui::PopID();
  ui::endCard();
}

}  // namespace vesk
