// The preview window over the whole program and the chip of frames the solve could not place.
#include "app/app.h"
#include "app/frame_gallery.h"
#include "app/frame_listing.h"
#include "app/sidebar_helpers.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>

namespace vesk {

using ui::scaled;

// The index is signed because callers pass previewIndex - 1, which is -1 on the first frame;
// wrappedIndex turns it into a position in the list. An empty list has no position to choose, so
// the index stays as it was.
void App::selectPreview(long long index) {
  if (previewFrames.empty()) return;
  previewIndex = wrappedIndex(index, previewFrames.size());
}

void App::showFrameFolder(const std::string& path) {
  // The path was made from a checked frame name below the project's frames folder.
  showInFolder(path);
}

// Draws the popup that frameCell asks for through previewOpen and previewOpenRequest. The early
// return on an empty list is what makes the size() - 1 further down valid.
void App::framePreview() {
  if (!previewOpen || !gallery || previewFrames.empty()) return;
  // OpenPopup runs here and not in frameCell, because a popup's id depends on the window and id
  // stack it is opened from and must match the BeginPopupModal below. The flag makes it run once
  // for each request.
  if (previewOpenRequest) {
    ImGui::OpenPopup("##framepreview");
    previewOpenRequest = false;
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Size and place are set on each call, so the popup follows a resized window: 1920 × 1080 gives
  // 1536 × 918. The pivot of 0.5 puts its middle, not its corner, at the centre.
  ImGui::SetNextWindowSize({display.x * 0.8f, display.y * 0.85f});
  ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
  bool keepOpen = true;
  // False means ImGui has the popup closed. EndPopup must not be called then, so the preview state
  // is reset here and the next click on a cell starts afresh.
  if (!ImGui::BeginPopupModal("##framepreview", &keepOpen,
                              ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                  ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar)) {
    gallery->clearPreview();
    previewOpen = false;
    return;
  }
  previewIndex = std::min(previewIndex, previewFrames.size() - 1);
  // A copy of the name fixes the frame for this pass. The step buttons and arrow keys below may
  // move previewIndex, but Exclude, E and Show in folder still act on the frame that was drawn.
  const std::string name = previewFrames[previewIndex];
  const bool withMask = preferences.frameGalleryShowsMasks && gallery->hasMasks();
  const FrameGallery::Preview pv = gallery->preview(name, withMask);
  const bool excluded = projectView.excludedSet.count(name) > 0, unplaced = projectView.unplacedSet.count(name) > 0;
  const bool toggleable = frameToggleable(name);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Leaves 34 scaled units for the row of controls; the floor of 1 keeps the picture area positive
  // in a very small window.
  const ImVec2 area{avail.x, std::max(1.0f, avail.y - scaled(34))};
  draw->AddRectFilled(a, {a.x + area.x, a.y + area.y}, IM_COL32(0, 0, 0, 255), scaled(4));
  const ImVec2 centre{a.x + area.x / 2, a.y + area.y / 2};
  // A missing file gets a text, a ready texture is drawn, and a preview still loading gets the
  // turning arc. Ready without a texture leaves the area black.
  if (pv.missing) {
    const char* text = "This frame is no longer on disk — the blur filter may have taken it out.";
    const ImVec2 t = ImGui::CalcTextSize(text);
    draw->AddText({centre.x - t.x / 2, centre.y - t.y / 2}, ui::colourU32(ui::kDimText), text);
  } else if (pv.ready && pv.texture) {
    // The smaller ratio fits the whole picture without cropping. For 1920 × 1080 in an area of
    // 1500 × 860 the ratios are 0.796 and 0.781, so it is drawn about 1500 × 844 with black above
    // and below.
    const float s = std::min(area.y / pv.height, area.x / pv.width);
    const ImVec2 half{pv.width * s / 2, pv.height * s / 2};
    draw->AddImage(pv.texture, {centre.x - half.x, centre.y - half.y},
                   {centre.x + half.x, centre.y + half.y});
  } else if (!pv.ready) {
    waitArc(draw, centre, scaled(8), {1, 1, 1, 0.8f});
  }
  // Draw list calls do not move the cursor, so this reserves the picture's area and the controls
  // land below it.
  ImGui::Dummy(area);

  ImGui::PushFont(ui::fontRegular11 ? ui::fontRegular11 : ImGui::GetFont());
  // Dummy has already added the item spacing; taking it off leaves a gap of exactly 6 scaled
  // units.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + scaled(6) - ImGui::GetStyle().ItemSpacing.y);
  if (ui::button("<", ui::Compact)) selectPreview(static_cast<long long>(previewIndex) - 1);
  if (ui::hoveredFor(ui::kNormalHoverDelay)) ImGui::SetTooltip("Previous (←)");
  ImGui::SameLine(0, scaled(4));
  if (ui::button(">", ui::Compact)) selectPreview(static_cast<long long>(previewIndex) + 1);
  if (ui::hoveredFor(ui::kNormalHoverDelay)) ImGui::SetTooltip("Next (→)");
  ImGui::SameLine(0, scaled(10));
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(ui::kText, "%s", name.c_str());
  if (excluded) {
    ImGui::SameLine(0, scaled(10));
    ImGui::TextColored({0.85f, 0.85f, 0.85f, 1}, "Excluded from the camera solve");
  } else if (unplaced) {
    ImGui::SameLine(0, scaled(10));
    ImGui::TextColored(ui::kOrange, "Not placed by the camera solve");
  }
  if (pv.ready && pv.width > 0) {
    ImGui::SameLine(0, scaled(10));
    ImGui::TextColored(ui::kDimText, "%d × %d shown", pv.width, pv.height);
  }
  if (gallery->hasMasks()) {
    ImGui::SameLine(0, scaled(10));
    // The same preference drives the thumbnails. withMask was read above, so the picture changes
    // on the next pass.
    if (ImGui::Checkbox("Mask", &preferences.frameGalleryShowsMasks)) preferences.save();
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("Tint what this frame's mask leaves out of the solve and of training");
  }
  const std::string counter = previewCounter(previewIndex, previewFrames.size());
  // Right-aligns the counter and keeps 250 scaled units for the buttons after it: at scale 1, with
  // the content ending at 1500 and a counter 60 wide, it starts at 1190. The maximum keeps it off
  // the left edge in a narrow popup.
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - scaled(250) -
                               ImGui::CalcTextSize(counter.c_str()).x,
                           ImGui::GetStyle().WindowPadding.x + scaled(10)));
  ImGui::TextColored(ui::kDimText, "%s", counter.c_str());
  ImGui::SameLine(0, scaled(10));
  ImGui::BeginDisabled(!toggleable);
  if (ui::button(excluded ? "Include" : "Exclude", ui::Compact)) setExcluded({name}, !excluded);
  ImGui::EndDisabled();
  // A disabled button normally reports no hover; the flag lets the tooltip appear even when the
  // frame cannot be toggled.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", excluded ? "Include this frame in the camera solve again (E)"
                                     : "Exclude this frame from the camera solve (E)");
  ImGui::SameLine(0, scaled(6));
  if (ui::button("Show in folder", ui::Compact)) showFrameFolder(gallery->framePath(name));
  ImGui::SameLine(0, scaled(6));
  const bool closePressed = ui::button("Close", ui::Compact);
  ImGui::PopFont();

  // The keys count only while this popup itself has the focus, so another popup on top does not
  // also step or exclude frames.
  if (ImGui::IsWindowFocused()) {
    if (keyPressed(GLFW_KEY_LEFT, true)) selectPreview(static_cast<long long>(previewIndex) - 1);
    if (keyPressed(GLFW_KEY_RIGHT, true)) selectPreview(static_cast<long long>(previewIndex) + 1);
    if (keyPressed(GLFW_KEY_E) && toggleable) setExcluded({name}, !excluded);
  }
  // Escape, Close and keepOpen share one way out. CloseCurrentPopup acts on the popup being built,
  // so it has to come before EndPopup.
  if (keyPressed(GLFW_KEY_ESCAPE) || closePressed || !keepOpen) {
    ImGui::CloseCurrentPopup();
    gallery->clearPreview();
    previewOpen = false;
  }
  // Called inside the modal so that a popup it opens is stacked on top and not blocked behind it.
  errorPopup();
  ImGui::EndPopup();
}

// Draws one of two forms by unplacedHidden: a small button with the count, or a row of thumbnails.
// Each form has a control that switches to the other on the next pass.
void App::unplacedChip(ImVec2 pos, ImVec2 size) {
  const float pad = scaled(10);
  const float h = ui::fontRegular10 ? ui::fontRegular10->FontSize : ImGui::GetFontSize();
  // Keeps clear of the bottom edge by the padding, a strip of text height plus 7 above and below,
  // and a gap of 4: with scale 1 and a 10 high font that is 38 up.
  const ImVec2 anchor{pos.x + size.x - pad,
                      pos.y + size.y - pad - (scaled(7) + scaled(7) + h) - scaled(4)};
  const std::string count = groupedNumber(projectView.unplacedFrames.size());
  if (projectView.unplacedHidden) {
    ui::beginChip("##unplacedchip", anchor, true, true, true);
    ImGui::PushStyleColor(ImGuiCol_Button, {0, 0, 0, 0});
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, {1, 1, 1, 0.1f});
    ImGui::PushStyleColor(ImGuiCol_Text, ui::kOrange);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, scaled(10));
    ImGui::PushFont(ui::fontStrong12 ? ui::fontStrong12 : ImGui::GetFont());
    if (ImGui::Button(("! " + count).c_str())) projectView.unplacedHidden = false;
    ImGui::PopFont();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("%s images the camera solve could not place", count.c_str());
    ui::endChip();
    return;
  }
  // Follows the view's width between 200 and 560 scaled units. At scale 1 a view 700 wide gives
  // 470, one 1200 wide gives 560 and one 350 wide gives 200.
  const float w = std::max(std::min(size.x - scaled(220) - pad, scaled(560)), scaled(200));
  ui::beginChip("##unplaced", anchor, true, true, false);
  ImGui::PushFont(ui::fontRegular11 ? ui::fontRegular11 : ImGui::GetFont());
  ui::icon(ui::Warning, scaled(10), ui::kOrange);
  ImGui::SameLine(0, scaled(6));
  ImGui::PushFont(ui::fontStrong12 ? ui::fontStrong12 : ImGui::GetFont());
  ImGui::TextColored({1, 1, 1, 1}, "%s images not placed", count.c_str());
  ImGui::PopFont();
  ImGui::SameLine(0, scaled(6));
  ImGui::TextColored({1, 1, 1, 0.6f}, "click one to see it");
  // Inside the chip's group a line offset counts from its content, 8s in from the chip's left.
  ImGui::SameLine(w - scaled(28) - scaled(8));
  if (ui::iconToolButton("##hideunplaced", ui::Close, scaled(7), {1, 1, 1, 0.55f}, "Hide these"))
    projectView.unplacedHidden = true;
  ImGui::PopFont();
  // The height has room for the scrollbar under the 60 high cells, so it does not cover them.
  ImGui::BeginChild("##unplacedrow",
                    {w - scaled(16), scaled(60) + scaled(2) + ImGui::GetStyle().ScrollbarSize},
                    false, ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {scaled(5), 0});
  // A copy keeps the references handed to frameCell valid whatever a click in a cell changes.
  const std::vector<std::string> list = projectView.unplacedFrames;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) ImGui::SameLine(0, scaled(5));
    // Passing this list makes the preview step through the unplaced frames only, not the whole
    // project.
    frameCell(list[i], {scaled(90), scaled(60)}, list, i);
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ui::endChip();
}

}  // namespace vesk
