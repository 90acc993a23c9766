// The Preferences sheet: COLMAP and ffmpeg, the GPU and the text size, each saved at once.
#include "app/app.h"

#include "app/sheets.h"
#include "core/tool_discovery.h"
#include "gs/gpu/vulkan_context.h"
#include "ui/fonts.h"
#include "ui/media_dialogs.h"
#include "ui/setting_rows.h"
#include "ui/widgets.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace vesk {
namespace {

// Returns true when this frame's typing changed the text and the change was kept. Dear ImGui edits
// the value in place, so the copy taken first is what makes restoring it possible.
bool pathField(const char* id, const char* hint, std::string& value, float width, bool escape) {
  ImGui::SetNextItemWidth(width);
  const std::string before = value;
  const bool changed = ImGui::InputTextWithHint(id, hint, &value);
  // Escape closes the sheet; the field would take it as "undo the typing" and lose the path.
  if (changed && (escape || ImGui::IsKeyPressed(GLFW_KEY_ESCAPE))) {
    value = before;
    return false;
  }
  return changed;
}

// The GPU list, read once per process.
const std::vector<std::string>& deviceLabels() {
  // "Automatic" goes in before the devices are listed, so the list has at least that row even when
  // listing throws.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> list{"Automatic"};
    try {
      for (const gs::DeviceInfo& device : gs::listDevices()) list.push_back(device.name);
    } catch (const std::exception&) {
    }
    return list;
  }();
  return labels;
}

}  // namespace

// The stored index counts devices from 0 with -1 for Automatic, while the rows have Automatic at
// 0: index 1 shows as row 2. An index past the end shows the last row, so 5 with three labels
// gives 2. The inner max keeps the upper bound from falling below 0 for an empty list.
int devicePreferenceShown(int deviceIndex, int labelCount) {
  return std::clamp(deviceIndex + 1, 0, std::max(labelCount - 1, 0));
}

void App::preferencesWindow() {
  using ui::scaled;
  // A sheet that did not begin must not reach EndPopup below.
  if (!sheets::beginSheet("##prefs", preferencesOpen, {540, 0}, false)) return;
  sheets::titleText("Preferences");
  ImGui::Spacing();
  const float row = ImGui::GetContentRegionAvail().x;

  ui::smallText("COLMAP", ui::kIndigo);
  sheets::greyParagraph(
      "Sparse reconstruction runs COLMAP: one in tools/colmap beside Quillane when there is "
      "one, else the colmap on the system's path. Choose another install here to use that "
      "instead (a CUDA build, say).");
  if (colmapExecutable.empty())
    ImGui::TextColored(ui::kRed, "Not found");
  else
    ImGui::TextColored(ui::kGreen, "%s", colmapExecutable.c_str());
  // True on each frame that alters the text, so the search and the save below run as the path is
  // typed, not once at the end.
  bool colmapChanged =
      pathField("##colmap", "folder or colmap executable", preferences.colmapPath, row - scaled(90),
                keyPressed(GLFW_KEY_ESCAPE));
  ImGui::SameLine();
  if (ui::button("Choose...", ui::Compact)) {
    // Stays empty when the chooser is cancelled or throws, and the stored path is then left alone.
    std::string chosen;
    try {
      chosen = ui::pickFolder("COLMAP folder", defaultFolder());
    } catch (const std::exception& e) {
      showError(e.what(), kNoChooserTitle);
    }
    if (!chosen.empty()) {
      preferences.colmapPath = chosen;
      colmapChanged = true;
    }
  }
  if (colmapChanged) {
    // The tool is looked up again at once, so the found or not found line above is right on the
    // next frame.
    colmapExecutable = findColmap(preferences.colmapPath).executable;
    preferences.save();
  }

  ImGui::Spacing();
  ui::smallText("FFMPEG", ui::kTeal);
  sheets::greyParagraph("Video is decoded in-process; ffmpeg is only used if that fails.");
  if (ffmpegExecutable.empty())
    ImGui::TextColored(ui::kDimText, "ffmpeg not found");
  else
    ImGui::TextColored(ui::kGreen, "%s", ffmpegExecutable.c_str());
  bool ffmpegChanged =
      pathField("##ffmpeg", "folder or ffmpeg executable", preferences.ffmpegPath, row - scaled(90),
                keyPressed(GLFW_KEY_ESCAPE));
  ImGui::SameLine();
  // The text after ## is not drawn but gives this button an ID of its own, apart from the COLMAP
  // one with the same label.
  if (ui::button("Choose...##f", ui::Compact)) {
    std::string chosen;
    try {
      chosen = ui::pickFolder("ffmpeg folder", defaultFolder());
    } catch (const std::exception& e) {
      showError(e.what(), kNoChooserTitle);
    }
    if (!chosen.empty()) {
      preferences.ffmpegPath = chosen;
      ffmpegChanged = true;
    }
  }
  if (ffmpegChanged) {
    ffmpegExecutable = findFfmpeg(preferences.ffmpegPath).executable;
    preferences.save();
  }

  ImGui::Spacing();
  ui::smallText("GPU", ui::kPurple);
  const std::vector<std::string>& labels = deviceLabels();
  int selection = devicePreferenceShown(preferences.deviceIndex, static_cast<int>(labels.size()));
  if (ui::choiceSetting("Device",
                        "The Vulkan GPU used for training. Takes effect after restarting Quillane.",
                        selection, labels, {})) {
    // Turns the row back into an index: row 0 becomes -1, Automatic, and row 2 becomes device 1.
    preferences.deviceIndex = selection - 1;
    preferences.save();
  }
  if (vulkan) ui::noticeText(vulkan->info().describe(), ui::kDimText, false);

  ImGui::Spacing();
  ui::smallText("APPEARANCE", ui::kYellow);
  // Rounded, not truncated, so a product just below a whole percent does not show one too few.
  int percent = static_cast<int>(std::lround(preferences.textSize * 100));
  if (ui::stepperSetting("Text size",
                         "Scales all text and controls on top of the display scaling of this "
                         "monitor. Ctrl + and Ctrl − change it anywhere; Ctrl 0 resets it.",
                         percent, 60, 250, 10))
    setTextScale(static_cast<float>(percent) / 100.0f);
  // Stays 1, shown as 100%, when there is no window. The horizontal scale is the one shown; the
  // vertical one is read and ignored.
  float contentScale = 1.0f, unused = 1.0f;
  if (window) glfwGetWindowContentScale(window, &contentScale, &unused);
  char line[96];
  std::snprintf(line, sizeof line, "Percent. Display scaling %d%% · effective %d%%",
                static_cast<int>(std::lround(contentScale * 100)),
                static_cast<int>(std::lround(fontScale * 100)));
  ui::noticeText(line, ui::kDimText, false);

  ImGui::Spacing();
  // Right-aligns the button: its width of 80 plus a margin of 20, both scaled, back from the
  // window's right edge.
  ImGui::SetCursorPosX(ImGui::GetWindowWidth() - scaled(20) - scaled(80));
  // Escape takes the same way out as Done. Changes were applied as they were made, so there is
  // nothing to save or undo here.
  if (ui::button("Done", ui::Primary, {scaled(80), 0}) || keyPressed(GLFW_KEY_ESCAPE)) {
    preferencesOpen = false;
    ImGui::CloseCurrentPopup();
  }
  // Drawn before EndPopup so that it nests inside this sheet; an error from a chooser above then
  // appears over the sheet.
  errorPopup();
  ImGui::EndPopup();
}

}  // namespace vesk
