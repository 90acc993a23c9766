// The Frames view: a header with the count, live progress, filters and the mask switch, and a
// grid of thumbnails in which frames are excluded from the camera solve or opened large.
#include "app/app.h"
#include "app/viewport.h"
#include "app/frame_gallery.h"
#include "app/frame_listing.h"
#include "app/sidebar_helpers.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/unplaced_images.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vesk {
namespace {

using ui::scaled;

// Draws black text on a pill at the cell's top left corner. The box is the text plus 5 scaled
// units at each side and 2 above and below, and rounding by half its height makes the ends round.
// The limit of 1e9 keeps the text from wrapping.
void framesBadge(ImDrawList* list, ImVec2 p, const char* text, const ImVec4& colour) {
  ImFont* font = ui::fontStrong10 ? ui::fontStrong10 : ImGui::GetFont();
  const ImVec2 t = font->CalcTextSizeA(font->FontSize, 1e9f, 0, text);
  const ImVec2 a{p.x + scaled(4), p.y + scaled(4)};
  const ImVec2 b{a.x + t.x + scaled(10), a.y + t.y + scaled(4)};
  list->AddRectFilled(a, b, ui::colourU32(colour), (b.y - a.y) / 2);
  list->AddText(font, font->FontSize, {a.x + scaled(5), a.y + scaled(2)}, IM_COL32(0, 0, 0, 255),
                text);
}

void dashedLine(ImDrawList* list, ImVec2 a, ImVec2 b, float dash, float gap, ImU32 colour,
                float thickness) {
  const float dx = b.x - a.x, dy = b.y - a.y, d = std::sqrt(dx * dx + dy * dy);
  // Points that coincide give no direction and would divide by zero. Written as a negation, the
  // test also catches NaN.
  if (!(d > 0)) return;
  const ImVec2 u{dx / d, dy / d};
  for (float s = 0; s < d; s += dash + gap) {
    const float e = std::min(s + dash, d);
    list->AddLine({a.x + s * u.x, a.y + s * u.y}, {a.x + e * u.x, a.y + e * u.y}, colour,
                  thickness);
  }
}

// Draws over the checkbox submitted just before it, since it reads the last item's rectangle; no
// other item may come between. The five spaces that start those labels leave the room: x is the
// checkbox square, the inner spacing and 6 scaled units.
void filterMark(bool withIcon, const ImVec4& colour) {
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float x = min.x + ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
                  scaled(6);
  const float y = (min.y + max.y) / 2;
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (withIcon) {
    ui::drawIcon(list, ui::Warning, {x, y}, scaled(10), ui::colourU32(colour));
  } else {
    list->AddCircleFilled({x, y}, scaled(5), ui::colourU32(colour));
    list->AddLine({x - scaled(2.5f), y}, {x + scaled(2.5f), y}, IM_COL32(0, 0, 0, 255),
                  scaled(1.4f));
  }
}

}  // namespace

// The start angle comes from the clock, so no state is kept: 6 radians a second is about one turn
// a second. The arc spans 4.2 radians, roughly 240 degrees, and the gap that is left makes the
// turning visible.
void waitArc(ImDrawList* list, ImVec2 c, float r, const ImVec4& colour) {
  const float t = static_cast<float>(6 * ImGui::GetTime());
  list->PathArcTo(c, r, t, t + 4.2f, 16);
  list->PathStroke(ui::colourU32(colour), 0, std::max(1.0f, 0.3f * r));
}

// Brings projectView up to date for the drawing code. The order matters: the folder and the stage
// flags come first, because taking in a finished unplaced task, starting a new one and comparing
// the exclusions all depend on them.
void App::syncFrames() {
  if (!gallery) return;
  ProjectView& view = projectView;
  // A scene opened on its own or a running batch counts as no project here: the folder stays
  // empty, so the gallery is detached and no task starts.
  const bool open = projectOpen() && openedScene.empty() && !batch.running;
  Project project;
  std::string folder;
  if (open) {
    project = pipeline->project();
    folder = project.folder;
  }
  // On a change of folder the preview closes too, as its names belong to the old folder.
  if (folder != view.framesFolder) {
    view.framesFolder = folder;
    if (open) gallery->setFolders(framesDir(folder), frameMasksDir(folder));
    else gallery->setFolders({}, {});
    if (previewOpen) gallery->clearPreview();
    previewOpen = false;
  }
  view.framesLive = view.solving = false;
  if (open) {
    const Pipeline::ActiveStage current = pipeline->currentStage();
    view.framesLive = current.active && current.stage == Stage::Frames;
    view.solving = current.active && current.stage == Stage::Sparse;
  }
  gallery->setLive(view.framesLive);
  // The list is copied only when the gallery's generation has moved, not on each call.
  if (gallery->generation() != view.frameListGeneration) {
    view.frameListGeneration = gallery->generation();
    view.frameList = gallery->frames();
  }
  if (view.framesLive) {
    view.unplacedFrames.clear();
    view.unplacedSet.clear();
  }
  // A wait of zero only polls, so the interface does not stall. get() leaves the future invalid,
  // which is what allows the next task to start below.
  if (unplacedTask.valid() &&
      unplacedTask.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    UnplacedResult result = unplacedTask.get();
    // A result counts only for the folder and change key it was started with. If the project was
    // switched or solved again meanwhile, it is dropped.
    if (result.folder == folder && result.change == view.unplacedChange) {
      view.unplacedFrames.clear();
      // Names come from the database: one that would leave the frames folder is never shown.
      for (std::string& name : result.names)
        if (isSafeFrameName(name)) view.unplacedFrames.push_back(std::move(name));
      view.unplacedSet = {view.unplacedFrames.begin(), view.unplacedFrames.end()};
      view.unplacedSolved = result.solved;
      // A new list with names in it opens the chip again even if the user had hidden the last one.
      if (!view.unplacedFrames.empty()) view.unplacedHidden = false;
    }
  }
  // One task at a time: assigning over a future from std::async waits for its task to end, which
  // would freeze the interface. Nothing is read while the Frames or Sparse stage runs.
  if (open && !view.framesLive && !view.solving && !unplacedTask.valid()) {
    // The list is made again whenever a stage that changes the solve has settled anew, and for
    // every model that reached the disk: solving again goes Done, Running, Done.
    std::string change = folder + "|" + std::to_string(pipeline->diskModelSerial());
    for (Stage stage : {Stage::Sparse, Stage::Train})
      change += "|" + std::to_string(static_cast<int>(pipeline->status(stage).state));
    if (change != view.unplacedChange) {
      // Stored before the task starts, so the next call sees no difference and does not start it
      // again. The result is checked against the same value.
      view.unplacedChange = change;
      // The project and key are captured by value, so the worker shares no data with the interface
      // and hands everything back through the result.
      unplacedTask = std::async(std::launch::async, [project, change] {
        UnplacedResult result;
        result.folder = project.folder;
        result.change = change;
        // Caught here because get() would otherwise throw it again in the interface. solved is set
        // first, so it can stay true when only reading the names fails.
        try {
          result.solved = !gs::colmap::findModel(project.datasetReady()).empty();
          result.names = unplacedImageNames(project);
        } catch (const std::exception&) {
          result.names.clear();  // a solve that cannot be read places nothing we can name
        }
        return result;
      });
      gallery->rescan();
    }
  }
  // Rebuilt from the project on each call, so the project stays the source of truth and the direct
  // edits in setExcluded only bridge the time until then.
  view.excludedSet.clear();
  for (const std::string& name : project.excludedFrames)
    if (isSafeFrameName(name)) view.excludedSet.insert(name);
  view.scanImageSet = open ? project.scanImages() : std::set<std::string>{};
  std::set<std::string> solveSet;
  // With no recorded set the comparison is against an empty one, so a single excluded frame
  // already counts as a change.
  if (project.solveExcludedFrames)
    for (const std::string& name : *project.solveExcludedFrames)
      if (isSafeFrameName(name)) solveSet.insert(name);
  // Sets compare by content, so the order of the stored lists does not matter: solved without a
  // and b, and now excluding only a, is a change. Without a solved model there is nothing to be
  // out of date.
  view.exclusionsChanged = open && !view.solving && view.unplacedSolved && view.excludedSet != solveSet;
  gallery->beginFrame();
}

// The tests run from strongest to weakest: live frames win over an active engine run, and that
// wins over the chosen view mode. Mode 1 needs only a list with frames; mode 0, or no viewport,
// shows them only while no images are registered, no solve runs and the engine has nothing to
// view.
bool App::showsFrames() const {
  if (!gallery || !projectOpen() || !openedScene.empty() || batch.running) return false;
  if (projectView.framesLive) return true;
  if (engine && isRunActive(engine->status().state)) return false;
  if (viewport && viewport->mode == 1) return !projectView.frameList.empty();
  if (viewport && viewport->mode != 0) return false;
  return projectView.registeredImages == 0 && !projectView.solving && !projectView.frameList.empty() &&
         (!engine || engine->viewInfo().kind == ViewKind::None);
}

// Gates the cell's circle, its menu and the preview's button and E key. Exclusions stay fixed
// while frames are made, cameras are solved or a batch runs, and names in scanImageSet can't be
// toggled at all.
bool App::frameToggleable(const std::string& name) const {
  return !projectView.framesLive && !projectView.solving && !projectView.scanImageSet.count(name) &&
         !batch.running;
}

// Changes the stored list through updateProject and mirrors the change in excludedSet. Names that
// fail isSafeFrameName are dropped, both from the request and from what was stored before, and the
// set removes duplicates. With no usable name or no open project nothing changes.
void App::setExcluded(const std::vector<std::string>& names, bool exclude) {
  std::vector<std::string> safe;
  for (const std::string& name : names)
    if (isSafeFrameName(name)) safe.push_back(name);
  if (safe.empty() || !projectOpen()) return;
  pipeline->updateProject([&](Project& project) {
    std::set<std::string> set;
    for (const std::string& name : project.excludedFrames)
      if (isSafeFrameName(name)) set.insert(name);
    for (const std::string& name : safe) {
      if (exclude) set.insert(name);
      else set.erase(name);
    }
    project.excludedFrames.assign(set.begin(), set.end());
    // The set yields plain string order, in which frame10 comes before frame2, so the list is
    // sorted again with naturalLess before it is stored.
    std::sort(project.excludedFrames.begin(), project.excludedFrames.end(),
              [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  });
  // Cells drawn later in the same pass show the change at once, without waiting for syncFrames.
  for (const std::string& name : safe) {
    if (exclude) projectView.excludedSet.insert(name);
    else projectView.excludedSet.erase(name);
  }
}

// Lays out a header band and, below it, a scrolling child with the grid. The gallery is used
// without a test, so call this only when there is one; showsFrames is false otherwise.
void App::framesView(ImVec2 pos, ImVec2 size) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(pos, {pos.x + size.x, pos.y + size.y}, ui::colourU32(ui::kWindow));
  const bool live = gallery->live();
  const float band = scaled(30);
  list->AddRectFilled(pos, {pos.x + size.x, pos.y + band}, IM_COL32(0, 0, 0, 90));
  list->AddLine({pos.x, pos.y + band}, {pos.x + size.x, pos.y + band},
                IM_COL32(255, 255, 255, 20), 1);

  ImGui::PushFont(ui::fontRegular11 ? ui::fontRegular11 : ImGui::GetFont());
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {scaled(2), scaled(1)});
  // Read after the font and padding are pushed, because both decide the frame height that centres
  // the header's items in the band.
  const float fh = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos({pos.x + scaled(10), pos.y + (band - fh) / 2});
  ImGui::BeginGroup();
  {
    const ImVec2 c = ImGui::GetCursorScreenPos();
    list->AddCircleFilled({c.x + scaled(3), c.y + fh / 2}, scaled(3),
                          ui::colourU32(live ? ui::kGreen : ui::kDimText));
    ImGui::Dummy({scaled(8), fh});
    ImGui::SameLine(0, scaled(4));
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored({1, 1, 1, 0.7f}, "%s frames", groupedNumber(projectView.frameList.size()).c_str());
  }
  if (live) {
    const StageStatus status = pipeline->status(Stage::Frames);
    if (!status.text.empty()) {
      ImGui::SameLine(0, scaled(10));
      ImGui::TextColored({1, 1, 1, 0.6f}, "%s", status.text.c_str());
    }
    // A negative progress means there is no figure to show, so the bar is left out. Otherwise it
    // is clamped: 0.25 fills 30 of the 120 units, and 1.3 fills no more than the whole bar.
    if (status.progress >= 0) {
      ImGui::SameLine(0, scaled(8));
      const ImVec2 c = ImGui::GetCursorScreenPos();
      const float y = c.y + (fh - scaled(4)) / 2;
      list->AddRectFilled({c.x, y}, {c.x + scaled(120), y + scaled(4)}, IM_COL32(255, 255, 255, 30),
                          scaled(2));
      list->AddRectFilled({c.x, y},
                          {c.x + scaled(120) * std::clamp(status.progress, 0.0f, 1.0f),
                           y + scaled(4)},
                          ui::colourU32(ui::kBlue), scaled(2));
      ImGui::Dummy({scaled(120), fh});
    }
    ImGui::SameLine(0, scaled(10));
    ImGui::Checkbox("Follow", &projectView.followFrames);
    if (ui::hoveredFor(ui::kNormalHoverDelay)) ImGui::SetTooltip("Keep the newest frames in view");
  } else {
    if (!projectView.unplacedFrames.empty()) {
      ImGui::SameLine(0, scaled(12));
      // framesFilter holds one choice: 0 for all, 1 for unplaced, 2 for excluded. Each checkbox
      // works on a local bool, so ticking one clears the other and unticking returns to all.
      bool on = projectView.framesFilter == 1;
      const std::string label = "     " + groupedNumber(projectView.unplacedFrames.size()) + " Not Placed";
      if (ImGui::Checkbox(label.c_str(), &on)) projectView.framesFilter = on ? 1 : 0;
      filterMark(true, ui::kOrange);
      if (ui::hoveredFor(ui::kNormalHoverDelay))
        ImGui::SetTooltip("Show only the frames the camera solve could not place");
    }
    if (!projectView.excludedSet.empty()) {
      ImGui::SameLine(0, scaled(12));
      bool on = projectView.framesFilter == 2;
      const std::string label = "     " + groupedNumber(projectView.excludedSet.size()) + " Excluded";
      if (ImGui::Checkbox(label.c_str(), &on)) projectView.framesFilter = on ? 2 : 0;
      filterMark(false, {1, 1, 1, 0.8f});
      if (ui::hoveredFor(ui::kNormalHoverDelay))
        ImGui::SetTooltip("Show only the frames left out of the camera solve");
    }
    if (projectView.exclusionsChanged) {
      ImGui::SameLine(0, scaled(10));
      ImGui::TextColored({1, 1, 1, 0.6f}, "Solve cameras again to apply");
      if (ui::hoveredFor(ui::kNormalHoverDelay))
        ImGui::SetTooltip("The camera solve on disk was made with a different set of frames. Run "
                          "Sparse reconstruction to leave the excluded frames out, then train "
                          "again.");
    }
    if (gallery->hasMasks()) {
      ImGui::SameLine(0, scaled(12));
      const ImVec2 c = ImGui::GetCursorScreenPos();
      const float y = c.y + (fh - scaled(9)) / 2;
      list->AddRectFilled({c.x, y}, {c.x + scaled(9), y + scaled(9)}, IM_COL32(255, 40, 110, 255),
                          scaled(2));
      ImGui::Dummy({scaled(9), fh});
      ImGui::SameLine(0, scaled(4));
      if (ImGui::Checkbox("Masks", &preferences.frameGalleryShowsMasks)) preferences.save();
      if (ui::hoveredFor(ui::kNormalHoverDelay))
        ImGui::SetTooltip("Tint what each frame's mask leaves out of the solve and of training: "
                          "what moves with the camera, and the edge of the lens");
    }
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::EndGroup();
  // The way back to the scene, at the header's right end: over the grid it would take the
  // grid's clicks, and the grid its.
  if (viewModeCount() > 1) {
    // Runs after the header's font and padding are popped, so GetFrameHeight here is the normal
    // one and not fh.
    ImGui::SetCursorScreenPos({pos.x + size.x - viewModeButtonsWidth() - scaled(10),
                               pos.y + (band - ImGui::GetFrameHeight()) / 2});
    viewModeButtons();
  }

  // The grid.
  std::vector<std::string> filtered;
  // Points at the full list to save a copy, and at filtered only when a filter is on. filtered is
  // declared outside the block because the pointer is used down to the end of the method.
  const std::vector<std::string>* shown = &projectView.frameList;
  if (projectView.framesFilter != 0 && !live) {
    // Walking frameList keeps its order and leaves out names that the gallery does not list. The
    // filter is ignored while frames are live, as its checkboxes are not shown then.
    const std::set<std::string>& keep = projectView.framesFilter == 1 ? projectView.unplacedSet : projectView.excludedSet;
    for (const std::string& name : projectView.frameList)
      if (keep.count(name)) filtered.push_back(name);
    shown = &filtered;
  }
  ImGui::SetCursorScreenPos({pos.x, pos.y + band + 1});
  ImGui::PushStyleColor(ImGuiCol_ChildBg, {0, 0, 0, 0});
  ImGui::BeginChild("##framesgrid", {size.x, size.y - band - 1}, false);
  if (shown->empty()) {
    const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    const float middle = wp.y + ws.y / 2;
    ImDrawList* child = ImGui::GetWindowDrawList();
    ui::drawIcon(child, ui::Image, {pos.x + size.x / 2, middle - scaled(24)}, scaled(40),
                 ui::colourU32({0.42f, 0.42f, 0.45f, 1}));
    const char* text = live ? "Waiting for the first frames…" : "No frames yet";
    ImFont* font = ui::fontRegular13 ? ui::fontRegular13 : ImGui::GetFont();
    const ImVec2 t = font->CalcTextSizeA(font->FontSize, 1e9f, 0, text);
    child->AddText(font, font->FontSize, {pos.x + (size.x - t.x) / 2, middle + scaled(8)},
                   ui::colourU32(ui::kDimText), text);
  } else {
    const float pad = scaled(10), gap = scaled(6);
    const GridLayout grid =
        frameGridLayout(ImGui::GetContentRegionAvail().x - 2 * pad, ui::scale);
    // Rounds up so that a part-filled last row counts: 25 frames in 6 columns give 30 / 6 = 5
    // rows.
    const int rows = static_cast<int>((shown->size() + grid.columns - 1) / grid.columns);
    // ImGui adds the item spacing after the Dummy, so it is taken off to leave exactly pad above
    // the first row.
    ImGui::Dummy({0, pad - ImGui::GetStyle().ItemSpacing.y});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {gap, gap});
    ImGuiListClipper clipper;
    // The row height must equal the cell height plus the vertical spacing pushed above. If they
    // differ, the clipper misjudges which rows are in view and how far the grid scrolls.
    clipper.Begin(rows, grid.cellHeight + gap);
    // Only rows in view are submitted, so thumbnails are requested for those alone, however long
    // the list is.
    while (clipper.Step()) {
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        ImGui::SetCursorPosX(pad);
        for (int column = 0; column < grid.columns; ++column) {
          const std::size_t index = std::size_t(row) * grid.columns + column;
          // Ends the last row early: with 25 frames in 6 columns, row 4 has index 24 in its first
          // column and 25 would be past the end.
          if (index >= shown->size()) break;
          if (column > 0) ImGui::SameLine(0, gap);
          frameCell((*shown)[index], {grid.cellWidth, grid.cellHeight}, *shown, index);
        }
      }
    }
    ImGui::PopStyleVar();
    // Room to scroll the last row up from the bottom edge.
    ImGui::Dummy({0, scaled(44)});
  }
  // Scrolls only when the number of frames has changed, so the user can look further up between
  // arrivals. It must follow the cells, because it aligns the current cursor position with the
  // bottom of the view.
  if (live && projectView.followFrames && shown->size() != projectView.shownFrameCount) ImGui::SetScrollHereY(1.0f);
  projectView.shownFrameCount = shown->size();
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

// Used by the grid and by the unplaced chip. One invisible button covers the whole cell and the
// rest is painted over it, so the click is handled at the end, once it is known whether the mouse
// was on the small circle. list and index are what the preview will step through.
void App::frameCell(const std::string& name, ImVec2 size, const std::vector<std::string>& list,
                    std::size_t index) {
  // Every cell uses the same "##cell" and "##cellmenu" ids; the name keeps them apart, so it must
  // be unique within a list.
  ImGui::PushID(name.c_str());
  const ImVec2 p0 = ImGui::GetCursorScreenPos(), p1{p0.x + size.x, p0.y + size.y};
  const bool clicked = ImGui::InvisibleButton("##cell", size);
  const bool hovered = ImGui::IsItemHovered();
  const bool excluded = projectView.excludedSet.count(name) > 0, unplaced = projectView.unplacedSet.count(name) > 0;
  const bool toggleable = frameToggleable(name);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float rounding = scaled(4);
  draw->AddRectFilled(p0, p1, IM_COL32(255, 255, 255, 15), rounding);

  if (std::optional<FrameGallery::Thumb> thumb =
          gallery->thumbnail(name, preferences.frameGalleryShowsMasks)) {
    ImVec2 uv0 = thumb->uv0, uv1 = thumb->uv1;
    const float a = float(thumb->width) / std::max(1, thumb->height);
    const float c = size.x / std::max(1.0f, size.y);
    // Crops the longer side evenly so the picture fills the cell undistorted. A 16:9 thumbnail has
    // a = 1.78 and a 90 × 60 cell has c = 1.5, so about 7.8 percent is cut at the left and at the
    // right. The cut scales with the uv range, as the thumbnail may fill only part of its texture.
    if (a > c) {
      const float cut = (1 - c / a) * (uv1.x - uv0.x) / 2;
      uv0.x += cut;
      uv1.x -= cut;
    } else if (a < c) {
      const float cut = (1 - a / c) * (uv1.y - uv0.y) / 2;
      uv0.y += cut;
      uv1.y -= cut;
    }
    draw->AddImageRounded(thumb->texture, p0, p1, uv0, uv1,
                          excluded ? IM_COL32(150, 150, 150, 90) : IM_COL32_WHITE, rounding);
  } else {
    waitArc(draw, {(p0.x + p1.x) / 2, (p0.y + p1.y) / 2}, scaled(5), {1, 1, 1, 0.8f});
  }

  // Excluded comes before unplaced, so a frame that is both carries only the excluded mark.
  if (excluded) {
    const ImU32 white = IM_COL32(255, 255, 255, 90);
    const float dash = scaled(4), gapLen = scaled(3), thick = scaled(1.5f);
    dashedLine(draw, p0, {p1.x, p0.y}, dash, gapLen, white, thick);
    dashedLine(draw, {p1.x, p0.y}, p1, dash, gapLen, white, thick);
    dashedLine(draw, p1, {p0.x, p1.y}, dash, gapLen, white, thick);
    dashedLine(draw, {p0.x, p1.y}, p0, dash, gapLen, white, thick);
    framesBadge(draw, p0, "Excluded", {0.85f, 0.85f, 0.85f, 1});
  } else if (unplaced) {
    draw->AddRect(p0, p1, ui::colourU32(ui::kOrange), rounding, 0, scaled(2));
    framesBadge(draw, p0, "Not placed", ui::kOrange);
  }

  const ImVec2 t{p1.x - scaled(12), p0.y + scaled(12)};
  const float r = scaled(8);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const float dx = mouse.x - t.x, dy = mouse.y - t.y;
  // The target is a circle, 2 scaled units wider than the one drawn: at scale 1 a mouse 6 across
  // and 8 down from its centre is 10 away and still counts. If the frame can't be toggled this is
  // false, and a click there opens the preview.
  const bool over = toggleable && (hovered || excluded) &&
                    std::sqrt(dx * dx + dy * dy) <= scaled(2) + r;
  // An excluded frame keeps its circle without hover, so the way back in stays visible; others
  // show it only under the mouse.
  if (toggleable && (hovered || excluded)) {
    draw->AddCircleFilled(t, r, IM_COL32(0, 0, 0, over ? 200 : 150));
    const float h = 0.45f * r;
    const ImU32 white = IM_COL32_WHITE;
    // A curved arrow stands for taking the frame back, a minus for leaving it out.
    if (excluded) {
      const ImVec2 c{t.x + scaled(1), t.y + scaled(1)};
      draw->PathArcTo(c, h, -IM_PI / 2, IM_PI / 2, 10);
      draw->PathStroke(white, 0, scaled(1.4f));
      const float e = c.x - 0.55f * r, f = c.y - h;
      draw->AddTriangleFilled({e, f}, {e + h, f - 0.3f * r}, {e + h, f + 0.3f * r}, white);
      draw->AddLine({e + 0.3f * r, f}, {c.x, f}, white, scaled(1.4f));
    } else {
      draw->AddLine({t.x + h, t.y}, {t.x - h, t.y}, white, scaled(1.6f));
    }
  }
  if (ui::hoveredFor(ui::kNormalHoverDelay)) {
    if (over)
      ImGui::SetTooltip("%s", excluded ? "Include this frame in the camera solve again"
                                       : "Exclude this frame from the camera solve");
    else
      ImGui::SetTooltip("%s", name.c_str());
  }
  if (clicked) {
    if (over) {
      setExcluded({name}, !excluded);
    } else if (!list.empty()) {
      // Copied because the list may be the filtered one, which lives only as long as framesView
      // runs, while the preview stays open and steps through it.
      previewFrames = list;
      previewIndex = std::min(index, previewFrames.size() - 1);
      // Only asks for the popup; framePreview opens it, outside this cell's id scope and child
      // window.
      previewOpen = previewOpenRequest = true;
    }
  }
  // Attaches to the last item, the invisible button, so no other item may be added in between. It
  // must also stay before PopID, where its id still includes the name.
  if (toggleable && ImGui::BeginPopupContextItem("##cellmenu")) {
    if (ImGui::MenuItem(excluded ? "Include in Camera Solve" : "Exclude from Camera Solve"))
      setExcluded({name}, !excluded);
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

}  // namespace vesk
