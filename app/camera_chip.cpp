// The viewport's camera chip: field of view, a reset of the view and which way is up.
#include "app/app.h"

#include "app/viewport.h"
#include "core/scene_up.h"
#include "files/ground_plane.h"
#include "pipeline/pipeline.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk {

using ui::scaled;

namespace {

// Angles are kept in radians and shown in degrees: multiply by this on the way to the screen,
// divide on the way back.
constexpr float kDegrees = 180.0f / std::numbers::pi_v<float>;

void tooltipAfterDelay(const char* text) {
  if (ui::hoveredFor(ui::kNormalHoverDelay)) ImGui::SetTooltip("%s", text);
}

// A small round button with an icon; its tooltip also shows while it is disabled.
bool roundIconButton(const char* id, int icon, bool enabled, const char* tooltip) {
  const ImVec2 size{scaled(26), scaled(18)};
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::InvisibleButton(id, size);
  ImGui::EndDisabled();
  // An ordinary hover test is false for a disabled item; this flag keeps the hover state available
  // there too.
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float alpha = !enabled ? 0.05f : hovered ? 0.2f : 0.12f;
  // The invisible button gives the area and the click; the shape is painted here. Rounding by half
  // the height, 9 of 18, makes the ends full half circles.
  list->AddRectFilled(min, max, ui::colourU32({1, 1, 1, alpha}), size.y / 2);
  ui::drawIcon(list, icon, {(min.x + max.x) / 2, (min.y + max.y) / 2}, scaled(10),
               ui::colourU32({1, 1, 1, enabled ? 1.0f : 0.8f * 0.5f}));
  tooltipAfterDelay(tooltip);
  return clicked && enabled;
}

// A Small-style button, disabled unless enabled, its tooltip shown either way.
bool smallButton(const char* label, bool enabled, const char* tooltip) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ui::button(label, ui::Small);
  ImGui::EndDisabled();
  tooltipAfterDelay(tooltip);
  return pressed && enabled;
}

// Text on the current line ending that far from the chip's content edge (inside the chip's
// group a line offset counts from there).
void rightAligned(float end, const char* text, const ImVec4& colour) {
  // The text starts its own width before the end: 30 wide with an end of 174 starts at 144.
  ImGui::SameLine(end - ImGui::CalcTextSize(text).x);
  ImGui::TextColored(colour, "%s", text);
}

}  // namespace

// Drops the up stored in the project, then updates the flag behind the "automatic" label, the
// camera and the camera set. They have to change together, or the saved project, the label and the
// view would disagree. The camera set gets a normalised vector.
void App::automaticSceneUp() {
  pipeline->updateProject([](Project& open) { storeSceneUp(open, std::nullopt); });
  projectView.sceneUpFromProject = false;
  viewport->camera().setUp(projectView.automaticUp);
  viewport->cameraSet().up = gs::normalised(projectView.automaticUp);
}

// Draws one of two forms. Closed, it is a single button and returns early; open, it holds the
// controls for field of view and up. A click on either toggle changes cameraPanelOpen, which picks
// the form on the next call.
void App::cameraChip(ImVec2 anchor, float lift) {
  const ImVec4 soft{1, 1, 1, 0.8f};
  ImFont* small = ui::fontRegular11 ? ui::fontRegular11 : ImGui::GetFont();
  const ImVec2 at{anchor.x, anchor.y - lift};
  if (!cameraPanelOpen) {
    ui::beginChip("##camerachip", at, false, true);
    ImGui::PushFont(small);
    const ImVec2 textSize = ImGui::CalcTextSize("Camera");
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    // One button covers icon, word and chevron, with 14 units on either side of the text; the
    // three are then painted on top through the draw list.
    if (ImGui::InvisibleButton("##showcamera", {scaled(14) + textSize.x + scaled(14), height}))
      cameraPanelOpen = true;
    tooltipAfterDelay("Field of view, reset view and which way is up");
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float mid = min.y + height / 2;
    const ImU32 colour = ui::colourU32(soft);
    ui::drawIcon(list, ui::Camera, {min.x + scaled(5), mid}, scaled(9), colour);
    list->AddText(small, small->FontSize, {min.x + scaled(14), mid - textSize.y / 2}, colour,
                  "Camera");
    ui::drawIcon(list, ui::ChevronUp,
                 {min.x + scaled(14) + textSize.x + scaled(8), mid}, scaled(7), colour);
    ImGui::PopFont();
    ui::endChip();
    return;
  }

  const float column = scaled(170), valueEnd = scaled(170) + scaled(4);
  ui::beginChip("##camera", at, false, true);
  ui::icon(ui::Camera, scaled(10), soft);
  ImGui::SameLine(0, scaled(6));
  ImGui::PushFont(ui::fontStrong12 ? ui::fontStrong12 : ImGui::GetFont());
  ImGui::TextColored({1, 1, 1, 1}, "Camera");
  ImGui::PopFont();
  ImGui::SameLine(column - scaled(4));
  if (ui::iconToolButton("##hidecamera", ui::ChevronDown, scaled(8), {1, 1, 1, 0.55f},
                         "Hide the camera controls"))
    cameraPanelOpen = false;

  ImGui::PushFont(small);
  const float captureFov = viewport->frameFov;
  // Both angles are in radians. The capture's own is followed until an override is switched on.
  const float inUse = viewport->useFovOverride ? viewport->fovOverride : captureFov;
  ImGui::TextColored(soft, "Field of view");
  // Rounded to the nearest whole degree: 0.8727 radians is about 50.002 and reads "50°".
  const std::string degrees = std::to_string(static_cast<int>(std::lround(inUse * kDegrees))) + "°";
  rightAligned(valueEnd, degrees.c_str(), soft);
  float value = inUse * kDegrees;
  // At least 120, and higher when the capture lens is wider, so the slider can reach it: 130.4
  // degrees gives a top of 131.
  const float top = std::max(120.0f, std::ceil(captureFov * kDegrees));
  ImGui::SetNextItemWidth(column);
  // The empty format hides the slider's own number, as the rounded value is already written above.
  // The override is stored and switched on only when the slider reports a change, so merely
  // drawing it leaves the capture's angle in use.
  if (ImGui::SliderFloat("##fov", &value, 20.0f, top, "", ImGuiSliderFlags_AlwaysClamp)) {
    viewport->fovOverride = std::clamp(value, 20.0f, top) / kDegrees;
    viewport->useFovOverride = true;
  }
  tooltipAfterDelay("Wider shows more of the scene; narrower zooms in without moving the camera");
  // Clears the switch alone; the old override value stays behind but is not read while the switch
  // is off.
  if (smallButton("Capture lens", viewport->useFovOverride,
                  "Back to the field of view the photos were taken with"))
    viewport->useFovOverride = false;
  ImGui::SameLine(0, scaled(6));
  if (smallButton("Reset view", viewport->framed, "Back to where the scene was first framed"))
    viewport->resetView();

  // Changing up needs a framed view and an open project to store it in, and is off while
  // openedScene names something.
  const bool upEnabled = viewport->framed && pipeline->hasProject() && openedScene.empty();
  ImGui::Dummy({0, scaled(2)});
  ImGui::TextColored(soft, "Up");
  rightAligned(valueEnd, projectView.sceneUpFromProject ? "set by hand" : "automatic",
               {1, 1, 1, 0.8f * 0.7f});
  if (smallButton("Level to ground", upEnabled && !projectView.samplePoints.empty(),
                  "Make the sparse cloud's ground plane level")) {
    // groundUp may find no plane; the scene then stays as it is and the log says so.
    if (const std::optional<gs::Vec3> up = gs::groundUp(projectView.samplePoints, projectView.cameraAxes))
      setSceneUp(*up);
    else
      log.add(2, "No ground plane found in the sparse cloud — turn the scene by hand instead.");
  }
  ImGui::SameLine(0, scaled(6));
  if (smallButton("Auto", upEnabled && projectView.sceneUpFromProject,
                  "Back to the up Quillane works out from the cameras"))
    automaticSceneUp();
  // A turn makes another camera axis the new up. With up (0,1,0) and right (1,0,0), choosing right
  // lifts what pointed right to the top, a quarter turn anticlockwise; its negative turns the
  // other way, and the negated up turns the scene over.
  const gs::Vec3 right = viewport->camera().right();
  if (roundIconButton("##turnleft", ui::RotateLeft, upEnabled,
                      "Turn the scene a quarter turn anticlockwise"))
    setSceneUp(right);
  ImGui::SameLine(0, scaled(6));
  if (roundIconButton("##turnright", ui::RotateRight, upEnabled,
                      "Turn the scene a quarter turn clockwise"))
    setSceneUp(gs::mul(right, -1.0f));
  ImGui::SameLine(0, scaled(6));
  if (roundIconButton("##turnover", ui::UpDown, upEnabled, "Turn the scene upside down"))
    setSceneUp(gs::mul(viewport->camera().up, -1.0f));
  ImGui::PopFont();
  ui::endChip();
}

}  // namespace vesk
