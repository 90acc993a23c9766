/*
 * Builds the repeated pieces of the sidebar's stage cards and formats their numbers. The header is
 * laid out from ordinary ImGui items, while the drawer line and the figure strip paint straight
 * into the window's draw list and use an invisible button or a dummy item to claim their space.
 * Sizes go through ui::scaled, so they follow the interface scale. The text functions keep no
 * state between calls, and middleEllipsis takes its measuring function from outside, so its
 * cutting works without ImGui.
 */
#include "app/sidebar_helpers.h"

#include "ui/fonts.h"
#include "ui/widgets.h"

#include <cmath>
#include <cstdio>

namespace vesk {
namespace {

ImFont* orDefault(ImFont* font) { return font ? font : ImGui::GetFont(); }

}  // namespace

int cardStateOf(StageState state) {
  switch (state) {
    case StageState::Running: return ui::Active;
    case StageState::Done:
    case StageState::Imported: return ui::Done;
    case StageState::Failed: return ui::Failed;
    // A state not named above shows as idle, including one added to StageState later.
    default: return ui::Idle;
  }
}

void stageCardHeader(int step, const char* title, const std::string& status, int cardState,
                     const ImVec4& accent, std::optional<ImVec4> statusColour) {
  using ui::scaled;
  ui::stepBadge(step, cardState, accent);
  ImGui::SameLine(0, scaled(9));
  // The group makes title and status one item: both stack to the right of the badge, and a
  // SameLine after the header continues beside the pair.
  ImGui::BeginGroup();
  ImGui::PushFont(orDefault(ui::fontStrong13));
  ImGui::TextUnformatted(title);
  ImGui::PopFont();
  ImVec4 colour = ui::kDimText;
  if (cardState == ui::Active) colour = ui::kText;
  if (cardState == ui::Done) colour = ui::kGreen;
  if (cardState == ui::Failed) colour = ui::kRed;
  // A colour given by the caller wins over the one derived from the card state.
  if (statusColour) colour = *statusColour;
  ImGui::PushFont(orDefault(ui::fontRegular11));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Wraps the status 70 units before the right edge, which leaves room for a button the caller
  // sets on the same line.
  ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x - scaled(70));
  ImGui::TextUnformatted(status.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::EndGroup();
}

bool drawerHeader(bool& open, const char* label) {
  using ui::scaled;
  ImGui::Spacing();
  ImVec2 at = ImGui::GetCursorScreenPos();
  const float a = ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddLine({at.x - scaled(11), at.y}, {at.x + a + scaled(11), at.y},
                                      IM_COL32(255, 255, 255, 14), 1);
  ImGui::Dummy({0, scaled(3) - ImGui::GetStyle().ItemSpacing.y});
  at = ImGui::GetCursorScreenPos();
  // The button's own ID is the same for every drawer, so the label keeps them apart. Two drawers
  // with the same label need a further ID pushed by their callers.
  ImGui::PushID(label);
  // ImGui asserts on a button of zero width, hence the minimum of 1. The flag flips before the
  // icon is drawn, so the chevron and the result show the new state in the same frame.
  if (ImGui::InvisibleButton("##drawer", {std::max(a, 1.0f), scaled(18)})) open = !open;
  ImGui::PopID();
  ImDrawList* list = ImGui::GetWindowDrawList();
  ui::drawIcon(list, open ? ui::ChevronDown : ui::ChevronRight, {at.x + scaled(4), at.y + scaled(9)},
               scaled(8), ui::colourU32(ui::kDimText));
  ImFont* font = orDefault(ui::fontRegular12);
  // Centres the label on the middle of the 18 unit row: at scale 1 a 12 px font starts at 9 - 6 =
  // 3.
  list->AddText(font, font->FontSize, {at.x + scaled(13), at.y + scaled(9) - font->FontSize / 2},
                ui::colourU32(ui::kDimText), label);
  if (open) ImGui::Dummy({0, scaled(2)});
  return open;
}

void statStrip(const std::vector<std::pair<std::string, std::string>>& figures) {
  using ui::scaled;
  // Also keeps the cell width below from dividing by zero.
  if (figures.empty()) return;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float a = ImGui::GetContentRegionAvail().x, h = scaled(36);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(at, {at.x + a, at.y + h}, IM_COL32(255, 255, 255, 12), scaled(6));
  const float cell = a / static_cast<float>(figures.size());
  ImFont* valueFont = orDefault(ui::fontStrong12);
  ImFont* labelFont = orDefault(ui::fontRegular10);
  for (std::size_t i = 0; i < figures.size(); ++i) {
    // The middle of cell i: three figures across 300 px have cells of 100 and centres at 50, 150
    // and 250.
    const float cx = at.x + (static_cast<float>(i) + 0.5f) * cell;
    const auto& [label, value] = figures[i];
    // The huge width limit keeps the text on one line, so this is its full width. A figure wider
    // than its cell is not clipped.
    const float vw = valueFont->CalcTextSizeA(valueFont->FontSize, 1e9f, 0, value.c_str()).x;
    list->AddText(valueFont, valueFont->FontSize, {cx - vw / 2, at.y + scaled(4)},
                  ui::colourU32(ui::kText), value.c_str());
    const float lw = labelFont->CalcTextSizeA(labelFont->FontSize, 1e9f, 0, label.c_str()).x;
    list->AddText(labelFont, labelFont->FontSize, {cx - lw / 2, at.y + scaled(20)},
                  ui::colourU32(ui::kDimText), label.c_str());
    // Dividers stand on the left edge of each cell but the first, so n figures get n - 1 of them.
    if (i > 0) {
      const float x = at.x + static_cast<float>(i) * cell;
      list->AddLine({x, at.y + scaled(7)}, {x, at.y + h - scaled(7)}, IM_COL32(255, 255, 255, 30), 1);
    }
  }
  // Draw list calls do not move the cursor; this reserves the strip's area so that the next item
  // lands below it.
  ImGui::Dummy({a, h});
}

std::string signedAmountText(float value, const char* positiveWord, const char* negativeWord) {
  if (value == 0) return "0";
  char magnitude[32];
  std::snprintf(magnitude, sizeof magnitude, "%.0f", std::fabs(value));
  const char* word = value > 0 ? positiveWord : negativeWord;
  // The sign is written here because the magnitude was formatted without one: -2.6 with the word
  // "down" gives "−3 down". A null word is left out together with its space.
  std::string text = std::string(value > 0 ? "+" : "−") + magnitude;
  if (word) text += std::string(" ") + word;
  return text;
}

// 999 stays "999", 12400 becomes "12K" and 2340000 becomes "2.3M".
std::string formatCount(unsigned long long count) {
  char text[32];
  if (count < 1000) std::snprintf(text, sizeof text, "%llu", count);
  else if (count < 1000000) std::snprintf(text, sizeof text, "%.0fK", count / 1000.0);
  else std::snprintf(text, sizeof text, "%.1fM", count / 1000000.0);
  return text;
}

std::string groupedNumber(unsigned long long count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 1234567 before index 1
    // (six left) and index 4 (three left). The i > 0 test keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

void sameLineRight(float width) {
  ImGui::SameLine();
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - width);
}

std::string middleEllipsis(const std::string& text, float width,
                           const std::function<float(const std::string&)>& measure) {
  static const std::string kEllipsis = "\xE2\x80\xA6";
  if (measure(text) <= width) return text;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one would split
  // it.
  const auto continuation = [&text](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  const std::size_t n = text.size();
  // Widens the gap a byte at a time and returns the first candidate that fits. With 8 bytes and
  // drop = 3, head is 2 and tail is 5, so "abcdefgh" becomes "ab…fgh". Each step measures again,
  // so long texts in narrow columns cost the most.
  for (std::size_t drop = 1; drop < n; ++drop) {
    const std::size_t head = (n - drop) / 2;
    std::size_t cut = head;
    while (cut > 0 && continuation(cut)) --cut;
    // The head moves back and the tail forward to a character boundary, so the gap can exceed drop
    // but never fall short of it. A tail that reaches n gives an empty substring, which is valid.
    std::size_t tail = head + drop;
    while (tail < n && continuation(tail)) ++tail;
    std::string candidate = text.substr(0, cut) + kEllipsis + text.substr(tail);
    if (measure(candidate) <= width) return candidate;
  }
  return kEllipsis;
}

std::string middleEllipsis(const std::string& text, float width) {
  return middleEllipsis(text, width,
                        [](const std::string& t) { return ImGui::CalcTextSize(t.c_str()).x; });
}

}  // namespace vesk
