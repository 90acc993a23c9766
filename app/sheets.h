#pragma once

#include <imgui.h>

#include <string>

// What the dialog sheets share: a centred modal without a title bar, and their text styles.
namespace vesk::sheets {

// Opens the popup when the flag is set and it is not open yet; places and sizes it the frame
// it first shows (a size component ≤ 0 follows the content; positive ones are capped at 94 %
// and 92 % of the window). True while open; the caller ends it with ImGui::EndPopup.
bool beginSheet(const char* id, bool& open, ImVec2 size, bool fixed);
void paragraph(const std::string& text);
void greyParagraph(const std::string& text, bool small = false);
void bulletText(const std::string& text);
// No space above the first heading of a column.
void sectionHeading(bool& first, const char* text);
bool linkButton(const char* text, ImFont* font);
void titleText(const char* text);
// Continues the line so that an item of that width ends 20 px before the sheet's right edge.
void alignDone(float width);

}  // namespace vesk::sheets
