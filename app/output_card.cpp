// The OUTPUT card: the last run's held-out scores, the project's output files with View and
// Show in folder, and the Export row.
#include "app/app.h"

#include "app/changed_fields.h"
#include "app/output_files.h"
#include "app/sidebar_helpers.h"
#include "app/viewport.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "pipeline/train_status.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <cstdio>

namespace vesk {

namespace {
const ImVec4 kOutputAccent{0.52f, 0.56f, 0.24f, 1};
}

// Built anew on each call from the engine's status and the files on disk. Edits are collected in a
// copy and handed to the pipeline after the card has ended.
void App::outputCard(const Project& project) {
  using ui::scaled;
  const TrainStatus status = engine->status();
  refreshProjectFiles(project);
  // A run of this project since it was opened, else the last one its report holds: the engine's
  // status is cleared whenever another project is opened.
  std::optional<HeldOutScores> scores = projectView.reportScores;
  if (status.hasHeldOut) scores = HeldOutScores{status.heldOutPsnr, status.heldOutSsim, status.splats};
  const std::vector<OutputFile> files = outputFiles(project.folder);
  // Must return before beginCard, or the card would be left without its endCard.
  if (files.empty() && !scores) return;
  ui::beginCard("##output", kOutputAccent, ui::Idle);
  ui::smallText("OUTPUT", kOutputAccent);
  if (scores) {
    char psnr[32], ssim[32];
    std::snprintf(psnr, sizeof psnr, "%.2f dB", scores->psnr);
    std::snprintf(ssim, sizeof ssim, "%.3f", scores->ssim);
    statStrip({{"PSNR", psnr}, {"SSIM", ssim}, {"Gaussians", formatCount(scores->splats)}});
  }
  const bool busy = engine->isBusy() || engine->sceneLoading();
  for (const OutputFile& file : files) {
    // Rows repeat the labels "View" and "##reveal"; the path as ID keeps Dear ImGui from mixing up
    // their clicks.
    ImGui::PushID(file.path.c_str());
    // The icon centred on the row's buttons, like the name beside it.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float rowHeight = ImGui::GetFrameHeight();
    ImGui::Dummy({scaled(10), rowHeight});
    ui::drawIcon(ImGui::GetWindowDrawList(), ui::Document, {at.x + scaled(5), at.y + rowHeight / 2},
                 scaled(10), ui::colourU32(ui::kDimText));
    ImGui::SameLine(0, scaled(5));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(fileNameOf(file.path).c_str());
    // Room kept at the right edge: 22 for the folder icon alone, 62 when the View button and its
    // gap of 6 stand before it.
    sameLineRight(scaled(file.view == OutputFile::View::None ? 22 : 62));
    if (file.view != OutputFile::View::None) {
      ImGui::BeginDisabled(busy);
      if (ui::button("View", ui::Small)) {
        if (file.view == OutputFile::View::Mesh) {
          // Mode 4 shows the mesh named by projectView.meshPath, while mode 3 shows the splat file
          // that the engine is told to load. shownKey is emptied for a mesh and names the file for
          // a splat.
          viewport->mode = 4;
          projectView.meshPath = file.path;
          shownKey.clear();
        } else {
          viewport->mode = 3;
          shownKey = "ply:" + file.path;
          engine->showSplatFile(file.path);
        }
      }
      ImGui::EndDisabled();
      if (ui::hoveredFor(ui::kNormalHoverDelay))
        ImGui::SetTooltip("%s", file.view == OutputFile::View::Mesh
                                    ? "Show this mesh in the viewport's Mesh view"
                                    : "Show this scene in the viewport");
      ImGui::SameLine(0, scaled(6));
    }
    if (ui::iconToolButton("##reveal", ui::Reveal, scaled(10), ui::kDimText, "Show in folder"))
      showInFolder(file.path);
    ImGui::PopID();
  }
  if (isRegularFile(scenePlyPath(project.folder))) exportMenu(project);
  // The controls write into this copy, so the project passed in keeps the values that the update
  // below compares against.
  Project edited = project;
  bool changed = false;
  colourGrading(edited, changed,
                isRegularFile(scenePlyPath(project.folder)) ||
                    isRegularFile(sceneSplatPath(project.folder)));
  ui::endCard();
  if (changed)
    pipeline->updateProject([before = project.training, after = edited.training](Project& open) {
      copyChangedTraining(open.training, before, after);
    });
}

}  // namespace vesk
