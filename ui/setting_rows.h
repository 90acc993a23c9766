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

// The slider's snap: round((value − min) / step) × step + min, halves away from zero; step 0
// leaves the value.
float snapToStep(float value, float min, float step);

// The widget's width: 55 % of the row, at most 132 scaled pixels.
float settingWidgetWidth(float available);

}  // namespace vesk::ui
