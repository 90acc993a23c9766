// Every widget of the interface kit on one sheet (VESK_TEST_WIDGETS), so their look can be
// checked on screen as a person sees it.
#include "app/app.h"

#include "ui/fonts.h"
#include "ui/setting_rows.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <cstdio>

namespace vesk {

// Lays out the kit's widgets section by section in one fixed window, redrawn in full on each call.
// Values that the setting rows edit live in function statics, so they carry over from one frame to
// the next. One states array feeds both the step badges and the cards, which keeps the two
// sections comparable. The chip comes last because it is placed from the window's own position and
// size, and it still has to be drawn before the window ends.
void App::widgetGallery() {
  using ui::scaled;
  static int choice = 1;  // the sheet's own values; it exists only for checking
  static float slider = 3.5f;
  static int stepper = 3;
  static bool toggle = true;
  // Position and size are forced on each frame, so the sheet can't be dragged or resized and
  // nothing about it is saved.
  ImGui::SetNextWindowPos({scaled(20), scaled(60)}, ImGuiCond_Always);
  ImGui::SetNextWindowSize({scaled(760), scaled(820)}, ImGuiCond_Always);
  ImGui::Begin("Widgets", nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ui::smallText("BUTTONS", ui::kDimText);
  ui::button("Plain", ui::Plain);
  ImGui::SameLine();
  ui::button("Primary", ui::Primary);
  ImGui::SameLine();
  ui::button("Danger", ui::Danger);
  ImGui::SameLine();
  ui::button("Compact", ui::Compact);
  ImGui::SameLine();
  ui::button("Small", ui::Small);
  ImGui::SameLine();
  ui::button("Link", ui::Link);
  ui::iconButton("Run All", ui::Play, ui::Primary);
  ImGui::SameLine();
  ui::iconToolButton("##tool", ui::Settings, scaled(14), ui::kDimText, "Tool button");

  ui::smallText("ICONS", ui::kDimText);
  // Sixteen icons to a row: kinds 0 and 16 skip SameLine and so start a new line, while 1 to 15
  // continue the first.
  for (int kind = 0; kind < ui::kIconCount; ++kind) {
    if (kind % 16 != 0) ImGui::SameLine();
    ui::icon(kind, scaled(24), ui::kText);
  }

  ui::smallText("PROGRESS", ui::kDimText);
  ui::progressBar(0.5f, 6);
  ui::progressBar(-1.0f, 6);
  ui::spinner(scaled(8), ui::kDimText);

  ui::smallText("STEP BADGES", ui::kDimText);
  const int states[4] = {ui::Idle, ui::Active, ui::Done, ui::Failed};
  for (int i = 0; i < 4; ++i) {
    if (i) ImGui::SameLine();
    ui::stepBadge(i + 1, states[i], ui::kPurple);
  }

  ui::smallText("CARDS", ui::kDimText);
  // Accents, names and states share one index: i = 2 gives a purple card in the Done state,
  // labelled "Done card".
  const ImVec4 accents[4] = {ui::kTeal, ui::kIndigo, ui::kPurple, ui::kPurple};
  const char* names[4] = {"Idle", "Active", "Done", "Failed"};
  for (int i = 0; i < 4; ++i) {
    // The cards share the label "##card", so the pushed index is what keeps their ids apart.
    ImGui::PushID(i);
    ui::beginCard("##card", accents[i], states[i]);
    ImGui::Text("%s card", names[i]);
    ui::endCard();
    ImGui::PopID();
  }

  ui::smallText("NOTICES", ui::kDimText);
  ui::noticeText("A warning with its icon.", ui::kOrange, true);
  ui::noticeText("A refusal in red.", ui::kRed, true);
  ui::noticeText("A settled fact in green.", ui::kGreen, false);

  ui::smallText("SETTING ROWS", ui::kDimText);
  ui::choiceSetting("Choice", "Picks one of three.", choice, {"One", "Two", "Three"},
                    {"The first.", "The second.", ""});
  ui::sliderSetting("Slider", "Between 0 and 10 in halves.", "note", slider, 0, 10, 0.5f,
                    [](float v) {
                      // One decimal is enough for steps of 0.5, and the longest value in range,
                      // "10.0", fits easily in 16 bytes.
                      char text[16];
                      std::snprintf(text, sizeof text, "%.1f", v);
                      return std::string(text);
                    });
  ui::stepperSetting("Stepper", "From 0 to 4.", stepper, 0, 4, 1,
                     [](int v) { return v == 4 ? std::string("The most.") : std::string(); });
  ui::toggleSetting("Toggle", "", nullptr, toggle);

  // Screen coordinates of a point 12 scaled units inside the bottom right corner: at a scale of 1,
  // x = 20 + 760 - 12 = 768.
  const ImVec2 corner{ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - scaled(12),
                      ImGui::GetWindowPos().y + ImGui::GetWindowHeight() - scaled(12)};
  ui::beginChip("##chip", corner, true, true, false);
  ImGui::TextUnformatted("Chip");
  ui::endChip();
  ImGui::End();
}

}  // namespace vesk
