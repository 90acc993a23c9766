// The strip across the top: mark, what is open, and the few global actions.
#include "app/app.h"

#include "files/colmap_model.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <filesystem>

namespace vesk {
namespace {

ImFont* orDefault(ImFont* font) { return font ? font : ImGui::GetFont(); }

// Width of a button with room for its icon before the label.
float iconButtonWidth(const char* label, ImFont* font, float padding) {
  // The six spaces stand in for the icon; this string is only measured, not drawn.
  const std::string text = std::string("      ") + label;
  return orDefault(font)->CalcTextSizeA(orDefault(font)->FontSize, 1e9f, 0, text.c_str()).x +
         padding;
}

}  // namespace

// The left side is painted straight into the draw list, while the buttons are real items placed
// from the right edge inwards, so the first one submitted is the rightmost. The busy state is read
// once and used for all of them.
void App::topBar() {
  using ui::scaled;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float x0 = origin.x, y0 = origin.y, W = ImGui::GetWindowWidth(), H = scaled(46);
  list->AddRectFilled({x0, y0}, {x0 + W, y0 + H}, ui::colourU32(ui::kBars));
  list->AddLine({x0, y0 + H - 1}, {x0 + W, y0 + H - 1}, ui::colourU32({0, 0, 0, 0.5f}), 1);
  const float markX = x0 + scaled(14), markY = y0 + (H - scaled(26)) / 2;
  // An empty texture has a null id. The mark is then skipped, but its space stays, so the title
  // does not move.
  if (appMark.id())
    list->AddImage(appMark.id(), {markX, markY}, {markX + scaled(26), markY + scaled(26)});

  const bool hasProject = projectOpen();
  Project project;
  if (hasProject) project = pipeline->project();
  std::string title = "Quillane", subtitle = "COLMAP → Vanilla / MCMC · 3D Gaussian Splatting";
  if (hasProject) {
    title = project.name;
    subtitle = project.folder;
  } else if (!openedScene.empty()) {
    // The title is the last part of the path and the subtitle the whole: /data/garden.ply is
    // titled garden.ply.
    title = std::filesystem::path(openedScene).filename().string();
    subtitle = openedScene;
  }
  ImFont* titleFont = orDefault(ui::fontStrong13);
  ImFont* smallFont = orDefault(ui::fontRegular11);
  const float textX = markX + scaled(26) + scaled(12);
  // Centres the two text lines and the 1-pixel gap between them as one block: fonts of 13 and 11
  // make 25, which starts 10.5 below the top of a 46-pixel strip.
  const float textY = y0 + (H - (1 + titleFont->FontSize + smallFont->FontSize)) / 2;
  list->AddText(titleFont, titleFont->FontSize, {textX, textY}, ui::colourU32(ui::kText),
                title.c_str());
  if (!hasProject && openedScene.empty()) {
    const float titleW = titleFont->CalcTextSizeA(titleFont->FontSize, 1e9f, 0, title.c_str()).x;
    // Moved down by the difference in font size so that its bottom lines up with the title's.
    list->AddText(smallFont, smallFont->FontSize,
                  {textX + titleW + scaled(6), textY + titleFont->FontSize - smallFont->FontSize},
                  ui::colourU32(ui::kDimText), "1.3.2");
  }
  list->AddText(smallFont, smallFont->FontSize, {textX, textY + titleFont->FontSize + 1},
                ui::colourU32(ui::kDimText), subtitle.c_str());

  const bool busy = isBusy();
  float x = x0 + W - scaled(14);
  ImFont* plainFont = orDefault(ui::fontRegular13);
  ImFont* compactFont = orDefault(ui::fontRegular12);
  const float fullHeight = plainFont->FontSize + 2 * scaled(5);
  const float compactHeight = compactFont->FontSize + 2 * scaled(2);
  // Places the next button's left edge; x moves past it and the gap.
  auto place = [&](const char* label, bool compact, ImFont* font = nullptr) {
    // A font passed in wins over the compact or plain default. It has to match the font the button
    // draws with, or the measured width is wrong.
    const float width = iconButtonWidth(label, font ? font : compact ? compactFont : plainFont,
                                        compact ? scaled(18) : scaled(24));
    const float height = compact ? compactHeight : fullHeight;
    ImGui::SetCursorScreenPos({x - width, y0 + (H - height) / 2});
    // With x at 986 and a width of 90, the button starts at 896 and the next one ends at 886.
    x -= width + scaled(10);
  };
  auto homeButton = [&]() {
    place("Home", false);
    // The project stays open while something is running; the tooltip below gives the reason.
    ImGui::BeginDisabled(busy);
    if (ui::iconButton("Home", ui::Home, ui::Plain)) closeProject();
    ImGui::EndDisabled();
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("%s", busy ? "Finish or cancel the current stage before closing the project"
                                   : "Close this project and return to the start screen");
  };
  if (hasProject) {
    place("Run All", false, ui::fontStrong13);  // primary buttons use the semibold font
    // There must be something to run on: either inputs or an external dataset.
    ImGui::BeginDisabled(busy || (project.inputs.empty() && project.externalDataset.empty()));
    if (ui::iconButton("Run All", ui::Play, ui::Primary)) {
      // A project built from its own inputs that already has a solved model asks for confirmation
      // before the run. With an external dataset it starts at once.
      if (project.externalDataset.empty() && hasSolvedModel(project))
        replaceConfirmRequested = true;
      else
        runAll();
    }
    ImGui::EndDisabled();
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("%s", busy ? "Already running" : "Run every stage from the start");
    homeButton();
  } else if (openedScene.empty()) {
    // Submitted before CLI, so it stands to the right of it.
    place("MCP", true);
    if (ui::iconButton("MCP", ui::Sparkle, ui::Compact)) assistantsOpen = true;
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("Let an AI assistant build and inspect splats");
    place("CLI", true);
    if (ui::iconButton("CLI", ui::Terminal, ui::Compact)) cliOpen = true;
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("Drive Quillane from scripts — the command-line reference");
  } else {
    homeButton();
  }
  if (busy) {
    place("Cancel", false);
    if (ui::button("Cancel", ui::Danger)) {
      // A running batch is stopped through stopBatch() alone. Otherwise the pipeline and the
      // engine are stopped separately, as either can be absent and the engine may be idle.
      if (batch.running.load()) {
        stopBatch();  // and the item it builds
      } else {
        if (pipeline) pipeline->cancel();
        if (engine && engine->isBusy()) engine->stop();
      }
    }
    // The spinner's 16 × 16 box ends 10 before the button, which x has already stepped past.
    const float box = scaled(16);
    ImGui::SetCursorScreenPos({x - box, y0 + (H - box) / 2});
    ui::spinner(scaled(8), ui::kDimText);
  }
  // The empty item makes ImGui count the strip's height, and what follows starts below it.
  ImGui::SetCursorScreenPos({x0, y0 + H});
  ImGui::Dummy({0, 0});
}

}  // namespace vesk
