// The home screen: the picture, the mark, the heading and the four ways to start.
#include "app/app.h"

#include "core/crash_report.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>

namespace vesk {
namespace {

// The text carries no line breaks of its own; homeScreen wraps it to the card's width and sizes
// the cards by the longest one.
struct HomeCard {
  int icon;
  const char* title;
  const char* text;
};

// The order is part of the behaviour: the index here is the value homeScreen keeps in
// homeSelection and switches on, and index 0 gets the blue icon and border. Reordering the cards
// means reordering those cases too.
const HomeCard kCards[4] = {
    {ui::AddImage, "New from Media",
     "Images, videos — ordinary, 360° and Insta360, mixed if you like — or a lidar scan (E57, or "
     "an FJD capture). Runs the whole pipeline."},
    {ui::Folder, "Open Existing Project",
     "Reopen a Quillane project folder and pick up where it left off."},
    {ui::Graph, "Import COLMAP Data",
     "A sparse reconstruction with its images. Skips straight to training."},
    {ui::Layers, "Batch",
     "Queue several captures, or folders of COLMAP data. Each becomes its own project and runs "
     "unattended."},
};

// Alpha runs from 0 to 255, so 128 is about half covered.
ImU32 black(int alpha) { return IM_COL32(0, 0, 0, alpha); }
ImU32 white(int alpha) { return IM_COL32(255, 255, 255, alpha); }

// Here y is the top of the text. The wrap width of 0 keeps it on one line, so text wider than the
// space sticks out equally on both sides. A text 200 wide in a width of 800 starts 300 in.
void centredText(ImDrawList* list, ImFont* font, float x0, float width, float y, ImU32 colour,
                 const char* text) {
  if (!font) font = ImGui::GetFont();
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, 1e9f, 0, text);
  list->AddText(font, font->FontSize, {x0 + (width - size.x) / 2, y}, colour, text);
}

}  // namespace

// Draws in screen coordinates from back to front, since later calls on the draw list cover earlier
// ones. Keys and clicks only record a choice along the way, and it is carried out at the very end.
void App::homeScreen() {
  using ui::scaled;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetWindowPos();
  const ImVec2 area = ImGui::GetWindowSize();
  const float X0 = origin.x, Y0 = origin.y, W = area.x, H = area.y;
  list->AddRectFilled({X0, Y0}, {X0 + W, Y0 + H}, ui::colourU32(ui::kWindow));
  // The height checks keep both aspect ratios from dividing by zero.
  if (homeBackground.id() && homeBackground.height() > 0 && H > 0) {
    const float a = static_cast<float>(homeBackground.width()) / homeBackground.height();
    const float b = W / H;
    ImVec2 uv0{0, 0}, uv1{1, 1};
    // Fills the window without stretching by cropping the longer direction equally on both sides.
    // A picture with a = 2 in a window with b = 1.6 shows u from 0.1 to 0.9, cutting a tenth off
    // each side.
    if (a > b) {
      uv0.x = 0.5f - 0.5f * b / a;
      uv1.x = 0.5f + 0.5f * b / a;
    } else {
      uv0.y = 0.5f - 0.5f * a / b;
      uv1.y = 0.5f + 0.5f * a / b;
    }
    list->AddImage(homeBackground.id(), {X0, Y0}, {X0 + W, Y0 + H}, uv0, uv1);
    const float mid = Y0 + H / 2;
    // Two gradients darken the picture towards the top and bottom. Both have alpha 66 at the
    // middle, so no seam shows where they meet.
    list->AddRectFilledMultiColor({X0, Y0}, {X0 + W, mid}, black(122), black(122), black(66),
                                  black(66));
    list->AddRectFilledMultiColor({X0, mid}, {X0 + W, Y0 + H}, black(66), black(66), black(143),
                                  black(143));
    // Twelve stacked discs make a soft shadow. The alpha rises from 2 on the largest to 10 on the
    // smallest, and the centre lies under all of them, so it is darkest.
    for (int n = 12; n >= 1; --n)
      list->AddCircleFilled({X0 + W / 2, mid}, scaled(620.0f * n / 12),
                            black(static_cast<int>((1.0f - n / 13.0f) * 9) + 2), 64);
  }

  // At least 30 scaled units stay free on each side. At scale 1 a wide window gives a row of 940
  // and cards of (940 - 36) / 4 = 226.
  const float rowWidth = std::min(scaled(940), W - scaled(60));
  const float cardWidth = (rowWidth - 3 * scaled(12)) / 4;
  const float pad = scaled(14);
  // Tall enough for the longest text at this width and text size, so none runs over a border.
  ImFont* body = ui::fontRegular12 ? ui::fontRegular12 : ImGui::GetFont();
  // Measured at the wrap width used for drawing below, the card less 14 on each side. The two must
  // stay equal or the height will not fit the text.
  float textHeight = 0;
  for (const HomeCard& card : kCards)
    textHeight = std::max(
        textHeight,
        body->CalcTextSizeA(body->FontSize, 1e9f, cardWidth - scaled(28), card.text).y);
  // At scale 1, a text 45 high needs 14 + 52 + 45 + 14 = 125 and gets the minimum of 130, while
  // one 60 high gets 140.
  const float cardHeight = std::max(scaled(130), pad + scaled(52) + textHeight + pad);
  // Centred as for the usual card height; a taller card grows downwards.
  const float block = scaled(84 + 10 + 30 + 20 + 26 + 26 + 20 + 130);
  // At scale 1 the block is 346, so a window 800 high starts it at 227; a low window still keeps
  // 30 above it.
  const float top = Y0 + std::max((H - block) / 2, scaled(30));
  const float mark = scaled(84);
  const float Xm = X0 + (W - mark) / 2, Ym = top;
  // The mark's shadow is six rounded rectangles, reaching out from 18 down to 3, whose faint
  // alphas add up towards the mark.
  for (int k = 6; k >= 1; --k) {
    const float e = scaled(3.0f * k);
    list->AddRectFilled({Xm - e, Ym - e + scaled(12)}, {Xm + mark + e, Ym + mark + e + scaled(6)},
                        black(12), scaled(20) + e);
  }
  if (appMark.id()) list->AddImage(appMark.id(), {Xm, Ym}, {Xm + mark, Ym + mark});

  const float headingY = Ym + mark + scaled(10);
  centredText(list, ui::fontRegular22, X0, W, headingY, white(255), "Create a Gaussian Splat");
  const float headingH = ui::fontRegular22 ? ui::fontRegular22->FontSize : ImGui::GetFontSize();
  const float subtitleY = headingY + headingH + scaled(2);
  centredText(list, ui::fontRegular13, X0, W, subtitleY, ui::colourU32({1, 1, 1, 0.75f}),
              "Start from media, reopen a project, or bring your own reconstruction.");
  const float subtitleH = ui::fontRegular13 ? ui::fontRegular13->FontSize : ImGui::GetFontSize();

  // Minus one means nothing was chosen this frame.
  int chosen = -1;
  // Keys are ignored while a popup is open, so Enter pressed there does not also start a card.
  if (!ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
    if (keyPressed(GLFW_KEY_LEFT, true)) homeSelection = std::max(homeSelection - 1, 0);
    if (keyPressed(GLFW_KEY_RIGHT, true)) homeSelection = std::min(homeSelection + 1, 3);
    if (keyPressed(GLFW_KEY_ENTER) || keyPressed(GLFW_KEY_KP_ENTER) || keyPressed(GLFW_KEY_SPACE))
      chosen = homeSelection;
  }

  const float cardsY = subtitleY + subtitleH + scaled(24);
  for (int i = 0; i < 4; ++i) {
    const float left = X0 + (W - rowWidth) / 2 + i * (cardWidth + scaled(12));
    const ImVec2 min{left, cardsY}, max{left + cardWidth, cardsY + cardHeight};
    // The four buttons share the label "##card", so the index is what tells their ids apart.
    ImGui::PushID(i);
    ImGui::SetCursorScreenPos(min);
    // ImGui does not accept a button of zero size, and a very narrow window can push the card
    // width to zero or below.
    if (ImGui::InvisibleButton("##card", {std::max(cardWidth, 1.0f), cardHeight})) chosen = i;
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::PopID();
    const float rounding = scaled(10);
    list->AddRectFilled(min, max, black(hovered || i == homeSelection ? 87 : 128), rounding);
    if (i == 0)
      list->AddRect(min, max, ui::colourU32({0.04f, 0.52f, 1.0f, 0.55f}), rounding, 0, 1.5f);
    else
      list->AddRect(min, max, white(36), rounding, 0, 1.0f);
    if (i == homeSelection) {
      const float e = scaled(3);
      list->AddRect({min.x - e, min.y - e}, {max.x + e, max.y + e}, ui::colourU32(ui::kBlue),
                    scaled(13), 0, 2.0f);
    }
    ui::drawIcon(list, kCards[i].icon, {left + pad + scaled(11), cardsY + pad + scaled(12)},
                 scaled(20), i == 0 ? ui::colourU32(ui::kBlue) : white(191));
    ImFont* strong = ui::fontStrong13 ? ui::fontStrong13 : ImGui::GetFont();
    list->AddText(strong, strong->FontSize, {left + pad, cardsY + pad + scaled(31)}, white(255),
                  kCards[i].title);
    list->AddText(body, body->FontSize, {left + pad, cardsY + pad + scaled(52)}, white(179),
                  kCards[i].text, nullptr, cardWidth - scaled(28));
  }

  const char* hint = "Or drop a folder or video anywhere in this window.";
  ImFont* small = ui::fontRegular12 ? ui::fontRegular12 : ImGui::GetFont();
  const ImVec2 hintSize = small->CalcTextSizeA(small->FontSize, 1e9f, 0, hint);
  const float lineWidth = hintSize.x + scaled(10) + scaled(20);
  const float hintX = X0 + (W - lineWidth) / 2;
  const float hintY = cardsY + cardHeight + scaled(26);
  const float helpSide = scaled(17) + scaled(6);
  list->AddText(small, small->FontSize, {hintX, hintY + (helpSide - hintSize.y) / 2},
                ui::colourU32({1, 1, 1, 0.6f}), hint);
  ImGui::SetCursorScreenPos({hintX + hintSize.x + scaled(10), hintY});
  if (ui::iconToolButton("##help", ui::Help, scaled(17), ui::kHelpYellow,
                         "About Quillane, tips and credits"))
    helpOpen = true;

  if (!crashNotice.empty()) {
    // The last run's crash, said where a person looks first; a click opens the folder.
    const float width = rowWidth;
    // Wrapped at the width of the card row, and drawn below with the same width so that the
    // clickable area matches the text.
    const ImVec2 size = small->CalcTextSizeA(small->FontSize, 1e9f, width, crashNotice.c_str());
    const ImVec2 at{X0 + (W - std::min(width, size.x)) / 2, hintY + helpSide + scaled(14)};
    ImGui::SetCursorScreenPos(at);
    if (ImGui::InvisibleButton("##crash", {std::max(size.x, 1.0f), std::max(size.y, 1.0f)}))
      showInFolder(crashDir());
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    list->AddText(small, small->FontSize, at, ui::colourU32(ui::kOrange), crashNotice.c_str(),
                  nullptr, width);
  }

  if (chosen < 0) return;
  homeSelection = chosen;
  try {
    // A batch already running opens its editor; otherwise the chooser is requested.
    switch (chosen) {
      case 0: newFromMedia(); break;
      case 1: openExistingProject(); break;
      case 2: importColmapData(); break;
      default:
        if (batch.running.load())
          batchEditorOpen = true;
        else
          batchChooserRequested = true;
        break;
    }
  } catch (const std::exception& e) {  // no chooser could be shown
    showError(e.what(), kNoChooserTitle);
  }
}

}  // namespace vesk
