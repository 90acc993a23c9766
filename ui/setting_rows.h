#pragma once

#include <functional>
#include <string>
#include <vector>

// One row per editable setting: dim label, optional "?" help, optional note, and the editing
// widget right-aligned. Each kind edits its value in place and returns true in the frame the
// person changed it; rows keep no state between frames.
namespace vesk::ui {

struct HelpEntry {
  std::string name;
  std::string text;
  bool current = false;  // the option or value selected now
};

void settingRow(const char* label, const std::string& help, const std::vector<HelpEntry>& entries,
                const char* note, const std::function<void(float width)>& widget);
void helpContent(const std::string& help, const std::vector<HelpEntry>& entries);

bool choiceSetting(const char* label, const std::string& help, int& value,
                   const std::vector<std::string>& options,
                   const std::vector<std::string>& optionHelps);
bool sliderSetting(const char* label, const std::string& help, const char* note, float& value,
                   float min, float max, float step, const std::function<std::string(float)>& format);
bool stepperSetting(const char* label, const std::string& help, int& value, int min, int max,
                    int step, const std::function<std::string(int)>& describe = {});
bool toggleSetting(const char* label, const std::string& help, const char* note, bool& value);

// A choice among values of any type. A current value outside the list is shown as one more
// option, named by the same rule, whose choosing changes nothing.
template <typename T>
bool valueChoiceSetting(const char* label, const std::string& help, T& value,
                        const std::vector<T>& values, const std::function<std::string(const T&)>& name,
                        const std::function<std::string(const T&)>& helpOf = {}) {
  std::vector<std::string> names, helps;
  int index = -1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    names.push_back(name(values[i]));
    helps.push_back(helpOf ? helpOf(values[i]) : std::string());
    if (values[i] == value) index = static_cast<int>(i);
  }
  if (index < 0) {
    names.push_back(name(value));
    helps.emplace_back();
    index = static_cast<int>(names.size()) - 1;
  }
  if (!choiceSetting(label, help, index, names, helps)) return false;
  if (index < 0 || index >= static_cast<int>(values.size())) return false;
  value = values[static_cast<std::size_t>(index)];
  return true;
}

// A slider row over a double, through a float copy; sets changed, never clears it.
void doubleSlider(bool& changed, const char* label, const std::string& help, const char* note,
                  double& value, float min, float max, float step,
                  const std::function<std::string(float)>& format);

// The slider's snap: round((value − min) / step) × step + min, halves away from zero; step 0
// leaves the value.
float snapToStep(float value, float min, float step);

// The widget's width: 55 % of the row, at most 132 scaled pixels.
float settingWidgetWidth(float available);

}  // namespace vesk::ui
