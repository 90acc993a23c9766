// The content area while something is open: sidebar, viewport and console.
#include "app/app.h"

#include "app/changed_fields.h"
#include "ingest/input_classification.h"
#include "pipeline/pipeline.h"
#include "ui/ingest_settings_panel.h"
#include "ui/sparse_settings_panel.h"
#include "ui/training_settings_panel.h"
#include "gs/gpu/vulkan_context.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>

namespace vesk {

void App::contentLayout() {
  using ui::scaled;
  const std::string key = projectOpen() ? pipeline->project().folder : openedScene;
  if (key != layoutKey) {
    layoutKey = key;
    shownKey.clear();
  }
  const ImVec2 area = ImGui::GetContentRegionAvail();
  const float W = area.x;
  if (sidebarWidth > std::min(W - scaled(480), scaled(520)))
    sidebarWidth = std::min(W - scaled(480), scaled(520));
  else
    sidebarWidth = std::max(sidebarWidth, scaled(360));
  sidebarWidth = std::max(sidebarWidth, 1.0f);

  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.157f, 0.157f, 0.165f, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {scaled(12), scaled(12)});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {scaled(8), scaled(6)});
  ImGui::BeginChild("##sidebar", {sidebarWidth, area.y}, false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  sidebar();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();

  ImGui::SameLine(0, 0);
  ImGui::InvisibleButton("##vsplit", {scaled(4), std::max(area.y, 1.0f)});
  if (ImGui::IsItemHovered() || ImGui::IsItemActive())
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (ImGui::IsItemActive()) sidebarWidth += ImGui::GetIO().MouseDelta.x;
  const ImVec2 split = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddLine({split.x + scaled(2), split.y},
                                      {split.x + scaled(2), split.y + area.y},
                                      IM_COL32(0, 0, 0, 0xA0), 1);

  ImGui::SameLine(0, 0);
  const float paneWidth = std::max(1.0f, W - sidebarWidth - scaled(4));
  ImGui::BeginChild("##right", {paneWidth, area.y}, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});  // the panes touch
  const float H = ImGui::GetContentRegionAvail().y;
  if (consoleHeight > H - scaled(260))
    consoleHeight = H - scaled(260);
  else
    consoleHeight = std::max(consoleHeight, scaled(120));
  consoleHeight = std::max(consoleHeight, 1.0f);
  const float viewportHeight =
      std::max(1.0f, consoleShown ? H - consoleHeight - scaled(4) : H);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.086f, 0.086f, 0.094f, 1));
  ImGui::BeginChild("##viewport", {paneWidth, viewportHeight}, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ui::scaled(8), ui::scaled(7)});
  viewportArea();
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  if (consoleShown) {
    ImGui::InvisibleButton("##hsplit", {paneWidth, scaled(4)});
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    if (ImGui::IsItemActive()) consoleHeight -= ImGui::GetIO().MouseDelta.y;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::BeginChild("##console", {paneWidth, consoleHeight}, false,
                      ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ui::scaled(8), ui::scaled(7)});
    console();
    ImGui::PopStyleVar();
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

// The stage cards are not part of this build: the sidebar names the open project's stages
// and their state.
void App::sidebar() {
  if (!projectOpen()) return;
  const Project project = pipeline->project();
  ui::smallText("PROJECT", ui::kDimText);
  ImGui::TextWrapped("%s", project.name.c_str());
  ImGui::Spacing();
  const ImVec4 accents[3] = {ui::kTeal, ui::kIndigo, ui::kPurple};
  for (int i = 0; i < 3; ++i) {
    const Stage stage = static_cast<Stage>(i);
    const StageStatus status = pipeline->status(stage);
    int state = ui::Idle;
    if (status.state == StageState::Running) state = ui::Active;
    if (status.state == StageState::Done) state = ui::Done;
    if (status.state == StageState::Failed) state = ui::Failed;
    ImGui::PushID(i);
    ui::beginCard("##stage", accents[i], state);
    ui::stepBadge(i + 1, state, accents[i]);
    ImGui::SameLine(0, ui::scaled(8));
    if (ui::fontStrong13) ImGui::PushFont(ui::fontStrong13);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(stageName(stage));
    if (ui::fontStrong13) ImGui::PopFont();
    if (!status.text.empty()) ui::noticeText(status.text, ui::kDimText, false);
    if (status.state == StageState::Running) ui::progressBar(status.progress, 4);
    if (stage == Stage::Frames && project.externalDataset.empty()) ingestSettings(project);
    if (stage == Stage::Sparse && project.externalDataset.empty()) sparseSettings(project);
    if (stage == Stage::Train) trainingSettings(project);
    ui::endCard();
    ImGui::PopID();
    ImGui::Spacing();
  }
}

void App::ingestSettings(const Project& project) {
  bool footage = false, sphere = false, fisheye = false, scan = false;
  for (const InputSource& input : project.inputs) {
    footage |= input.kind != InputKind::Images;
    sphere |= input.kind == InputKind::Video360 || input.kind == InputKind::Photos360 ||
              (input.kind == InputKind::Scan && !isFjdCapture(input));
    fisheye |= input.kind == InputKind::DualFisheye || isFjdCapture(input);
    scan |= input.kind == InputKind::Scan;
  }
  ImGui::Spacing();
  const IngestSettings before = project.ingest;
  IngestSettings edited = before;
  if (ui::ingestSettingsPanel(edited, footage, sphere, fisheye, scan,
                              startsWithVideo(project.inputs)))
    pipeline->updateProject([before, edited](Project& open) {
      copyChangedIngest(open.ingest, before, edited);
    });
}

void App::sparseSettings(const Project& project) {
  ImGui::Spacing();
  const bool exact = project.knownIntrinsics && project.knownIntrinsics->cameraModel == "PINHOLE";
  const SparseSettings before = project.sparse;
  SparseSettings edited = before;
  if (ui::sparseSettingsPanel(edited, exact, project.inputs, true))
    pipeline->updateProject([before, edited](Project& open) {
      copyChangedSparse(open.sparse, before, edited);
    });
}

void App::trainingSettings(const Project& project) {
  ImGui::Spacing();
  const TrainingSettings before = project.training;
  TrainingSettings edited = before;
  const std::uint64_t memory = vulkan ? vulkan->info().vramBytes : 0;
  if (ui::trainingSettingsPanel(edited, memory, true))
    pipeline->updateProject([before, edited](Project& open) {
      copyChangedTraining(open.training, before, edited);
    });
}

}  // namespace vesk
