/*
 * Draws one settings row per call in Dear ImGui's immediate mode and edits the caller's value in
 * place. settingRow lays out label, help and note, then runs the widget function before it
 * returns, so the widgets can capture locals by reference and report a change through them. The
 * choice, slider, stepper and toggle rows each supply such a function, and doubleSlider wraps the
 * slider. Calls belong inside an open ImGui window during a frame.
 */
#include "ui/setting_rows.h"

#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace vesk::ui {
namespace {

// Depends on the font and padding in force at the call, so measure after pushing the font the row
// will use.
float frameHeight() { return ImGui::GetFontSize() + 2 * ImGui::GetStyle().FramePadding.y; }

// A null font pushes the current one again, so the caller's PopFont stays balanced either way.
void pushFont(ImFont* font) { ImGui::PushFont(font ? font : ImGui::GetFont()); }

}  // namespace

float snapToStep(float value, float min, float step) {
  // The negated test also catches a NaN step, along with zero and negative ones, before the
  // division.
  if (!(step > 0)) return value;
  // Steps count from min, not zero: with min 0.5 and step 0.25, 1.1 is 2.4 steps up, rounds to 2
  // and gives 1.0.
  return std::round((value - min) / step) * step + min;
}

float settingWidgetWidth(float available) { return std::min(0.55f * available, scaled(132)); }

void helpContent(const std::string& help, const std::vector<HelpEntry>& entries) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + scaled(entries.empty() ? 250 : 320));
  pushFont(fontRegular12);
  ImGui::TextUnformatted(help.c_str());
  if (!entries.empty()) {
    ImGui::Separator();
    for (const HelpEntry& entry : entries) {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // The mark goes straight to the draw list and takes no layout space; the indent of 14 keeps
      // the text clear of it.
      if (entry.current)
        drawIcon(ImGui::GetWindowDrawList(), Check, {at.x + scaled(5), at.y + scaled(8)},
                 scaled(9), colourU32(kText));
      ImGui::Indent(scaled(14));
      pushFont(fontStrong12);
      ImGui::TextUnformatted(entry.name.c_str());
      ImGui::PopFont();
      ImGui::PushStyleColor(ImGuiCol_Text, kDimText);
      ImGui::TextUnformatted(entry.text.c_str());
      ImGui::PopStyleColor();
      ImGui::Unindent(scaled(14));
    }
  }
  ImGui::PopFont();
  ImGui::PopTextWrapPos();
}

// The label doubles as the ID scope that keeps the fixed "##" names of different rows apart, so
// labels must differ within one enclosing scope. The widget starts with the cursor at the left
// edge of its column.
void settingRow(const char* label, const std::string& help, const std::vector<HelpEntry>& entries,
                const char* note, const std::function<void(float width)>& widget) {
  ImGui::PushID(label);
  // Both are read before anything is drawn, because each item moves the cursor and shrinks the
  // remaining width.
  const float startX = ImGui::GetCursorPosX();
  const float available = ImGui::GetContentRegionAvail().x;
  pushFont(fontRegular12);
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(kDimText, "%s", label);
  const float fh = frameHeight();
  if (!help.empty()) {
    ImGui::SameLine(0, scaled(4));
    const ImVec2 line = ImGui::GetCursorPos();
    const float side = scaled(12);
    ImGui::SetCursorPos({line.x, line.y + (fh - side) / 2});
    if (ImGui::InvisibleButton("##help", {side, side})) ImGui::OpenPopup("##helppop");
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 min = ImGui::GetItemRectMin();
    drawIcon(ImGui::GetWindowDrawList(), Help, {min.x + side / 2, min.y + side / 2}, side,
             colourU32(kDimText, hovered ? 1.0f : 0.8f));
    // The tooltip stays away while the clicked popup is open, so the same help is not shown twice.
    if (hoveredFor(kShortHoverDelay) && !ImGui::IsPopupOpen("##helppop")) {
      ImGui::BeginTooltip();
      helpContent(help, entries);
      ImGui::EndTooltip();
    }
    if (ImGui::BeginPopup("##helppop")) {
      helpContent(help, entries);
      ImGui::EndPopup();
    }
    // The button was moved down to centre it. Going back and placing a full-height dummy makes the
    // next SameLine continue from the row's own top, not from the lowered button.
    ImGui::SetCursorPos(line);
    ImGui::Dummy({side, fh});
  }
  ImGui::PopFont();
  if (note) {
    ImGui::SameLine(0, scaled(6));
    pushFont(fontRegular11);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kDimText, "%s", note);
    ImGui::PopFont();
  }
  const float w = settingWidgetWidth(available);
  // SameLine's own position counts from an enclosing group; the cursor's does not.
  ImGui::SameLine();
  // Right-aligns the widget: startX 8, available 300 and w 132 put it at 176, ending at 308.
  ImGui::SetCursorPosX(startX + available - w);
  widget(w);
  ImGui::PopID();
}

// Returns true whenever an option is clicked, the current one included. A value outside the
// options is allowed and leaves the button without text.
bool choiceSetting(const char* label, const std::string& help, int& value,
                   const std::vector<std::string>& options,
                   const std::vector<std::string>& optionHelps) {
  std::vector<HelpEntry> entries;
  // Stops at the shorter list; options without help text get no entry.
  for (std::size_t i = 0; i < options.size() && i < optionHelps.size(); ++i)
    if (!optionHelps[i].empty())
      entries.push_back({options[i], optionHelps[i], static_cast<int>(i) == value});
  bool changed = false;
  settingRow(label, help, entries, nullptr, [&](float w) {
    const float fh = frameHeight();
    if (ImGui::InvisibleButton("##choice", {w, fh})) ImGui::OpenPopup("##menu");
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, max, colourU32({1, 1, 1, hovered ? 0.13f : 0.09f}), scaled(5));
    list->AddRect(min, max, colourU32({1, 1, 1, 0.1f}), scaled(5), 0, 1);
    pushFont(fontRegular12);
    const bool inside = value >= 0 && value < static_cast<int>(options.size());
    if (inside)
      list->AddText({min.x + scaled(8), min.y + (fh - ImGui::GetFontSize()) / 2},
                    colourU32(kText), options[static_cast<std::size_t>(value)].c_str());
    ImGui::PopFont();
    drawIcon(list, ChevronDown, {max.x - scaled(10), (min.y + max.y) / 2}, scaled(7),
             colourU32(kDimText));
    // The menu is at least as wide as its button; the huge maximum leaves it free to grow for
    // longer options.
    ImGui::SetNextWindowSizeConstraints({w, 0}, {1e9f, 1e9f});
    if (ImGui::BeginPopup("##menu")) {
      pushFont(fontRegular12);
      for (std::size_t i = 0; i < options.size(); ++i) {
        // The index as ID keeps options with equal text apart.
        ImGui::PushID(static_cast<int>(i));
        const ImVec2 at = ImGui::GetCursorScreenPos();
        if (ImGui::Selectable(("      " + options[i]).c_str())) {
          value = static_cast<int>(i);
          changed = true;
        }
        if (static_cast<int>(i) == value)
          drawIcon(ImGui::GetWindowDrawList(), Check,
                   {at.x + scaled(7), at.y + ImGui::GetFontSize() / 2}, scaled(9),
                   colourU32(kText));
        ImGui::PopID();
      }
      ImGui::PopFont();
      ImGui::EndPopup();
    }
  });
  return changed;
}

bool sliderSetting(const char* label, const std::string& help, const char* note, float& value,
                   float min, float max, float step,
                   const std::function<std::string(float)>& format) {
  bool changed = false;
  settingRow(label, help, {}, note, [&](float w) {
    // The value column fits the widest text the slider can show ("+1.60 EV"), at least 40.
    float columnWidth = scaled(40);
    if (format) {
      pushFont(fontRegular11);
      // The current value is measured too, since a middle value can be longer than both ends, as
      // "0.25" is beside "0" and "1".
      for (const float v : {min, max, value})
        columnWidth = std::max(columnWidth, ImGui::CalcTextSize(format(v).c_str()).x);
      ImGui::PopFont();
    }
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {scaled(4), scaled(1)});
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, scaled(10));
    ImGui::SetNextItemWidth(std::max(scaled(20), w - columnWidth - scaled(6)));
    const float before = value;
    if (ImGui::SliderFloat("##s", &value, min, max, "", ImGuiSliderFlags_AlwaysClamp)) {
      value = snapToStep(value, min, step);
      // Compared after snapping, so a drag within one step reports nothing: from 1 with min 0 and
      // step 0.5, 1.2 snaps back to 1.
      changed = value != before;
    }
    ImGui::PopStyleVar(2);
    ImGui::SameLine(0, scaled(6));
    const float column = ImGui::GetCursorPosX();
    pushFont(fontRegular11);
    const std::string text = format ? format(value) : std::string();
    ImGui::SetCursorPosX(column + columnWidth - ImGui::CalcTextSize(text.c_str()).x);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kDimText, "%s", text.c_str());
    ImGui::PopFont();
  });
  return changed;
}

bool stepperSetting(const char* label, const std::string& help, int& value, int min, int max,
                    int step, const std::function<std::string(int)>& describe) {
  std::vector<HelpEntry> entries;
  if (describe && max >= min && step > 0) {
    // The wider counter lets v pass a max near the int limit and end the loop, where an int would
    // overflow.
    for (long long v = min; v <= max; v += step) {
      const std::string t = describe(static_cast<int>(v));
      if (!t.empty()) entries.push_back({std::to_string(v), t, v == value});
    }
  }
  bool changed = false;
  settingRow(label, help, entries, nullptr, [&](float w) {
    const float x = ImGui::GetCursorPosX();
    const float b = frameHeight();
    pushFont(fontRegular12);
    ImGui::AlignTextToFramePadding();
    ImGui::Text("%d", value);
    ImGui::PopFont();
    ImGui::SameLine();
    // Leaves room for two square buttons and their gap of 2: with w 132 and b 20 they start at 90
    // and 112 and end at 132.
    ImGui::SetCursorPosX(x + w - 2 * b - scaled(2));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {scaled(2), 0});
    ImGui::BeginDisabled(value <= min);
    if (ImGui::Button("-", {b, b})) {
      // The last step is cut short at the limit: with min 0 and step 4, 2 goes to 0, not -2.
      value = std::max(min, value - step);
      changed = true;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(value >= max);
    if (ImGui::Button("+", {b, b})) {
      value = std::min(max, value + step);
      changed = true;
    }
    ImGui::EndDisabled();
    ImGui::PopStyleVar(2);
  });
  return changed;
}

void doubleSlider(bool& changed, const char* label, const std::string& help, const char* note,
                  double& value, float min, float max, float step,
                  const std::function<std::string(float)>& format) {
  float copy = static_cast<float>(value);
  // The double is written only on a change, so merely showing it never rounds it to float
  // precision.
  if (sliderSetting(label, help, note, copy, min, max, step, format)) {
    value = copy;
    changed = true;
  }
}

bool toggleSetting(const char* label, const std::string& help, const char* note, bool& value) {
  bool changed = false;
  settingRow(label, help, {}, note, [&](float w) {
    const float fh = frameHeight();
    const float trackW = scaled(26), trackH = scaled(15);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + w - trackW);
    // The click area has the full row height, taller than the track. The flip comes before the
    // drawing, so the new state shows in the same frame.
    if (ImGui::InvisibleButton("##t", {trackW, fh})) {
      value = !value;
      changed = true;
    }
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 track{min.x, min.y + (fh - trackH) / 2};
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(track, {track.x + trackW, track.y + trackH},
                        value ? colourU32(kBlue) : colourU32({1, 1, 1, 0.2f}), scaled(7.5f));
    // The knob's centre sits half the track height from either end: 7.5 when off, 18.5 of 26 when
    // on.
    const float knobX = value ? track.x + trackW - scaled(7.5f) : track.x + scaled(7.5f);
    list->AddCircleFilled({knobX, track.y + trackH / 2}, scaled(6), colourU32({1, 1, 1, 1}));
  });
  return changed;
}

}  // namespace vesk::ui
