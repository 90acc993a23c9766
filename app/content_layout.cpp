// The content area while something is open: sidebar, viewport and console.
#include "app/app.h"

#include "app/sidebar_helpers.h"
#include "app/viewport.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "ui/sparse_settings_panel.h"
#include "ui/training_settings_panel.h"
#include "gs/gpu/vulkan_context.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>

namespace vesk {

// Draws the sidebar, its drag handle and the right pane from left to right, then splits the pane
// into viewport and console. Each size is limited before it is used. A drag is added without
// limits, and the next frame's limits bring it back into range.
void App::contentLayout() {
  using ui::scaled;
  const std::string key = projectOpen() ? pipeline->project().folder : openedScene;
  if (key != layoutKey) {
    layoutKey = key;
    shownKey.clear();
    // A scene opened for viewing stays loaded, and while a batch runs the engine's scene is left
    // alone. Otherwise the scene and the camera frusta are cleared together, so no cameras are
    // left without their scene.
    if (openedScene.empty() && !batch.running) {
      engine->clearScene();  // nothing of the last project stays in the viewer
      CameraSet empty;
      viewport->setFrusta(empty, false);
    }
  }
  const ImVec2 area = ImGui::GetContentRegionAvail();
  const float W = area.x;
  if (sidebarWidth > std::min(W - scaled(480), scaled(520)))
    sidebarWidth = std::min(W - scaled(480), scaled(520));
  else
    sidebarWidth = std::max(sidebarWidth, scaled(360));
  // W - scaled(480) is negative in a very narrow window, and ImGui reads a zero or negative child
  // size as relative to the space left.
  sidebarWidth = std::max(sidebarWidth, 1.0f);

  // BeginChild reads the background and the padding, so both are pushed before it. A child without
  // a border ignores WindowPadding unless AlwaysUseWindowPadding is set.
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
  // An invisible button must not have a zero size, hence the lower bound on the height.
  ImGui::InvisibleButton("##vsplit", {scaled(4), std::max(area.y, 1.0f)});
  if (ImGui::IsItemHovered() || ImGui::IsItemActive())
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  // The item stays active while the button is held, even when the pointer leaves the narrow strip,
  // so a fast drag is not lost. The sidebar is already drawn and takes the new width in the next
  // frame.
  if (ImGui::IsItemActive()) sidebarWidth += ImGui::GetIO().MouseDelta.x;
  const ImVec2 split = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddLine({split.x + scaled(2), split.y},
                                      {split.x + scaled(2), split.y + area.y},
                                      IM_COL32(0, 0, 0, 0xA0), 1);

  ImGui::SameLine(0, 0);
  // At scale 1, W = 1200 and a sidebar of 400 leave 1200 - 400 - 4 = 796 for the pane.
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
  // At scale 1, H = 900 with a console of 200 gives 900 - 200 - 4 = 696; with the console hidden
  // the viewport gets all 900.
  const float viewportHeight =
      std::max(1.0f, consoleShown ? H - consoleHeight - scaled(4) : H);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.086f, 0.086f, 0.094f, 1));
  ImGui::BeginChild("##viewport", {paneWidth, viewportHeight}, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  // Gives the viewport's own widgets their gaps back, which the zero spacing of the pane would
  // otherwise remove.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ui::scaled(8), ui::scaled(7)});
  viewportArea();
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  if (consoleShown) {
    ImGui::InvisibleButton("##hsplit", {paneWidth, scaled(4)});
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    // The console lies below its handle, so moving the mouse down, a positive delta, makes it
    // smaller.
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

// The null test on the pipeline comes first because the later tests call through it. A missing
// engine counts as having no job.
bool App::canQueue(Stage stage) const {
  if (!pipeline || !pipeline->runsBefore(stage) || (engine && !engine->jobName().empty()) ||
      batch.running)
    return false;
  const Pipeline::ActiveStage current = pipeline->currentStage();
  // With frames still being made and no sparse stage queued in between, training would start
  // without a new reconstruction. It can then be queued only if the dataset folder already holds a
  // model.
  if (stage == Stage::Train && current.active && current.stage == Stage::Frames &&
      !pipeline->isQueued(Stage::Sparse)) {
    try {
      return !gs::colmap::findModel(pipeline->project().datasetReady()).empty();
    } catch (const std::exception&) {
      return false;  // cannot tell
    }
  }
  return true;
}

// Returns whether a button was drawn. A queued stage keeps its Remove button even when canQueue
// would now refuse it, so it can still be taken out.
bool App::queueChip(Stage stage) {
  using ui::scaled;
  const bool queued = pipeline->isQueued(stage);
  if (!queued && !canQueue(stage)) return false;
  const float w = scaled(queued ? 64 : 52);
  ImGui::SameLine();
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - w);
  // The label is the same for each stage, so the stage number keeps the ImGui IDs apart.
  ImGui::PushID(static_cast<int>(stage));
  if (ui::button(queued ? "Remove" : "Queue", ui::Compact, {w, 0})) pipeline->toggleQueued(stage);
  ImGui::PopID();
  if (ui::hoveredFor(ui::kNormalHoverDelay))
    ImGui::SetTooltip("%s", queued ? "Take this stage out of the queue"
                                   : "Start this stage on its own once the one before it has finished");
  return true;
}

// The open project as a column of cards, drawn on a copy of it: what it is built from, the
// stages (an imported reconstruction covers the first two) and what it has produced.
void App::sidebar() {
  // A scene opened for viewing wins over a project and returns before the pipeline is used.
  if (!openedScene.empty()) {
    ui::beginCard("##scene", ui::kPurple, ui::Done);
    // A font may be null. Push and pop test the same pointer, which keeps ImGui's font stack
    // balanced.
    if (ui::fontStrong13) ImGui::PushFont(ui::fontStrong13);
    ImGui::TextUnformatted(fileNameOf(openedScene).c_str());
    if (ui::fontStrong13) ImGui::PopFont();
    if (ui::fontRegular11) ImGui::PushFont(ui::fontRegular11);
    ImGui::TextColored(ui::kDimText, "%s splats \xC2\xB7 opened for viewing",
                       groupedNumber(engine->viewInfo().count).c_str());
    if (ui::fontRegular11) ImGui::PopFont();
    if (ui::button("Reveal", ui::Small)) showInFolder(openedScene);
    ui::endCard();
    return;
  }
  if (!projectOpen()) return;
  const Project project = pipeline->project();
  inputCard(project);
  ImGui::Spacing();
  if (project.externalDataset.empty()) {
    ingestCard(project);
    ImGui::Spacing();
    sparseCard(project);
    ImGui::Spacing();
  }
  trainCard(project);
  ImGui::Spacing();
  outputCard(project);
}

}  // namespace vesk
