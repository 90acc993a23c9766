/*
 * Draws the shell of a modal sheet and the text styles used inside it. beginSheet ties an ImGui
 * popup to the caller's flag, and the text helpers then add items to the window it began. Each
 * helper pops the fonts, colours and wrap positions it pushed before it returns, so no style
 * carries over into the caller's next item.
 */
#include "app/sheets.h"

#include "ui/fonts.h"
#include "ui/widgets.h"

#include <algorithm>

namespace vesk::sheets {
namespace {

// A null font pushes the current one again, so the PopFont that follows always has a push to
// match.
void pushFont(ImFont* font) { ImGui::PushFont(font ? font : ImGui::GetFont()); }

}  // namespace

bool beginSheet(const char* id, bool& open, ImVec2 size, bool fixed) {
  using ui::scaled;
  // The flag stays true while the sheet is up, so the popup is requested only when ImGui does not
  // already have it open.
  if (open && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  // At scale 1, a width of 600 in a 500 wide window becomes min(600, 470) = 470. A zero is passed
  // on, which lets ImGui fit that axis to the content.
  ImVec2 wanted{size.x > 0 ? std::min(scaled(size.x), 0.94f * viewport->Size.x) : 0,
                size.y > 0 ? std::min(scaled(size.y), 0.92f * viewport->Size.y) : 0};
  ImGui::SetNextWindowSize(wanted, ImGuiCond_Appearing);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {scaled(20), scaled(18)});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {scaled(8), scaled(7)});
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar;
  if (fixed) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  // Without a given height the sheet refits its content every frame, not just when it appears.
  if (size.y <= 0) flags |= ImGuiWindowFlags_AlwaysAutoResize;
  const bool shown = ImGui::BeginPopupModal(id, nullptr, flags);
  // Popped before the result is looked at, so the style stack is balanced whether or not the sheet
  // shows.
  ImGui::PopStyleVar(2);
  if (!shown) open = false;  // closed from outside (another modal, or it never opened)
  return shown;
}

void paragraph(const std::string& text) {
  pushFont(ui::fontRegular12);
  // A wrap position of 0 wraps at the right edge of the content region.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

void greyParagraph(const std::string& text, bool small) {
  ImGui::PushStyleColor(ImGuiCol_Text, ui::kDimText);
  if (small) {
    pushFont(ui::fontRegular11);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
  } else {
    // paragraph sets the font and the wrapping but no colour, so the grey pushed above applies to
    // it.
    paragraph(text);
  }
  ImGui::PopStyleColor();
}

void bulletText(const std::string& text) {
  pushFont(ui::fontRegular12);
  ImGui::TextColored(ui::kDimText, "•");
  ImGui::SameLine(0, ui::scaled(6));
  // The text is one item that starts after the bullet, so its wrapped lines align with its first
  // line and not under the bullet.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

void sectionHeading(bool& first, const char* text) {
  if (!first) ImGui::Dummy({0, ui::scaled(10)});
  first = false;
  pushFont(ui::fontStrong10);
  ImGui::TextColored(ui::kDimText, "%s", text);
  ImGui::PopFont();
}

bool linkButton(const char* text, ImFont* font) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::kBlue);
  // No padding and three clear backgrounds leave just the text, which then lines up with plain
  // text beside it.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {0, 0});
  pushFont(font);
  const bool pressed = ImGui::Button(text);
  ImGui::PopFont();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  // IsItemHovered asks about the last item, so this has to follow the button directly.
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return pressed;
}

void titleText(const char* text) {
  pushFont(ui::fontStrong15);
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
}

void alignDone(float width) {
  const float right = ImGui::GetWindowContentRegionMax().x + ImGui::GetStyle().WindowPadding.x;
  ImGui::SameLine(right - ui::scaled(20) - width, 0);
}

}  // namespace vesk::sheets
