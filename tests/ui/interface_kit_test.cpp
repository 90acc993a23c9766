// The interface kit without a window: a Dear ImGui context with a built font atlas is enough to
// lay out and draw, and the draw lists show what would reach the screen.
#include "tests/ui/headless_imgui.h"
#include "ui/fonts.h"
#include "ui/setting_rows.h"
#include "ui/widgets.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace vesk::ui {
namespace {

// Gives each test its own ImGui context and runs row code in it frame by frame. Tests look at a
// frame's result through vertex counts, item rectangles or simulated clicks.
class Frame : public ::testing::Test {
 protected:
  static void build() { HeadlessImGui::buildAtlas(); }
  // Its constructor loads the fonts at scale 1, which also undoes a scale that an earlier test
  // left in the global.
  HeadlessImGui imgui_;
  // One frame with the body inside a window; returns that window's vertex count.
  int frame(const std::function<void()>& body) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({800, 600});
    ImGui::Begin("test");
    // Counted after Begin, so the window's own background and title are left out. Popups draw into
    // lists of their own and are not counted either.
    const int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    body();
    const int after = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    ImGui::End();
    ImGui::EndFrame();
    return after - before;
  }
  // Reads ImGui's last item, so it must be called inside the frame, right after the row.
  static ImVec2 lastItemCentre() {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return {(a.x + b.x) / 2, (a.y + b.y) / 2};
  }
  // Frames with the mouse over the point, pressed, then released, as a click; whether any of
  // them said the row changed.
  bool clickAt(ImVec2 point, const std::function<bool()>& row) {
    bool changed = false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = point;
    // One mouse state per frame: the first lets the row see the mouse over it, the second presses,
    // the third releases. Pressing and releasing within one frame would not register as a click.
    for (const bool down : {false, true, false}) {
      io.MouseDown[0] = down;
      // With |= the row is drawn in all three frames, even after it has reported a change.
      frame([&] { changed |= row(); });
    }
    return changed;
  }
};

TEST_F(Frame, FontsHaveTheirPixelSizesAtEachScale) {
  // Each base size times 1.18, rounded: 13 gives 15.34, so 15; 22 gives 25.96, so 26.
  const float expected[12] = {15, 15, 14, 14, 13, 12, 12, 14, 13, 12, 18, 26};
  // Holds the addresses of the global pointers, since loadFonts assigns new fonts to them.
  ImFont* const* fonts[12] = {&fontRegular13, &fontStrong13, &fontRegular12, &fontStrong12,
                              &fontRegular11, &fontRegular10, &fontStrong10, &fontMono12,
                              &fontMono11,    &fontMono10,    &fontStrong15, &fontRegular22};
  for (int i = 0; i < 12; ++i) EXPECT_EQ((*fonts[i])->FontSize, expected[i]) << i;
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], fontRegular13);  // the default font

  loadFonts(1.5f);
  // loadFonts empties the atlas, so it has to be built again before the sizes are read.
  build();
  // 12 × 1.18 × 1.5 = 21.24, and 22 × 1.18 × 1.5 = 38.94.
  EXPECT_EQ(fontRegular12->FontSize, 21);
  EXPECT_EQ(fontRegular22->FontSize, 39);
  EXPECT_FLOAT_EQ(scaled(10), 15);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, 18);  // style sizes follow the scale
  loadFonts(1.5f);  // the style is reset before it is scaled, never scaled twice
  EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, 18);
}

TEST_F(Frame, AFamilyFallsBackToItsNextFileThenToTheBuiltInFont) {
  FontFiles files = systemFontFiles();
  ASSERT_TRUE(std::filesystem::exists(files.strong[0])) << "fonts-dejavu-core is needed";
  // The regular family has no usable file left and must end at the built-in font; the strong one
  // still has real files behind the missing one.
  files.regular = {"/nonexistent/a.ttf"};
  files.strong.insert(files.strong.begin(), "/nonexistent/b.ttf");
  loadFonts(1.0f, files);
  build();
  EXPECT_STREQ(fontStrong13->ConfigData->Name, "DejaVuSans-Bold.ttf, 15px");
  EXPECT_EQ(fontRegular13->FontSize, 15);  // the built-in font at the same size
  EXPECT_EQ(std::string(fontRegular13->ConfigData->Name).find("DejaVuSans.ttf"), std::string::npos);
}

TEST(ColourPacking, AlphaFactorAndSweep) {
  ImGui::CreateContext();
  // The factor multiplies the colour's own alpha: 0.8 × 0.5 = 0.4.
  const ImU32 packed = colourU32({1, 1, 1, 0.8f}, 0.5f);
  EXPECT_EQ(packed >> IM_COL32_A_SHIFT, 102u);  // 0.4 of 255, rounded
  ImGui::DestroyContext();

  const Segment start = sweepSegment(0.0);
  EXPECT_FLOAT_EQ(start.from, 0);
  EXPECT_FLOAT_EQ(start.to, 0);
  const Segment later = sweepSegment(0.625);  // p = 0.7
  EXPECT_NEAR(later.from, 0.3f, 1e-5);
  EXPECT_NEAR(later.to, 0.7f, 1e-5);
}

TEST_F(Frame, IconsOutsideTheTableDrawNothing) {
  // The first values past either end of the table. The loop after this one shows that each index
  // within it does draw, so an empty entry fails too.
  for (int kind : {-1, kIconCount}) {
    EXPECT_EQ(frame([&] { drawIcon(ImGui::GetWindowDrawList(), kind, {50, 50}, 20, 0xFFFFFFFF); }),
              0);
  }
  for (int kind = 0; kind < kIconCount; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_GT(frame([&] { drawIcon(ImGui::GetWindowDrawList(), kind, {50, 50}, 20, 0xFFFFFFFF); }),
              0);
  }
}

TEST_F(Frame, ChipAnchoredAtACornerLandsThereFromItsSecondFrame) {
  ImVec2 topLeft, bottomRight;
  // The rectangle is read after endChip, when the chip as a whole is the last item.
  auto chip = [&] {
    frame([&] {
      beginChip("##corner", {600, 400}, true, true);
      ImGui::TextUnformatted("Chip text");
      endChip();
      topLeft = ImGui::GetItemRectMin();
      bottomRight = ImGui::GetItemRectMax();
    });
  };
  chip();
  EXPECT_FLOAT_EQ(topLeft.x, 600);  // size not known yet: the unanchored place
  EXPECT_FLOAT_EQ(topLeft.y, 400);
  // The second frame can use the size measured in the first, so the chip's bottom right corner now
  // lands on the point.
  chip();
  EXPECT_FLOAT_EQ(bottomRight.x, 600);
  EXPECT_FLOAT_EQ(bottomRight.y, 400);
}

TEST(SettingRows, SnapAndWidgetWidth) {
  struct Case {
    float value, min, step, snapped;
  };
  // Steps are counted from the minimum, and halves go up: 7 is 1.5 steps of 4 above 1, so two
  // steps give 9. From -10, -3.25 is 13.5 steps, so 14 give -3. A step of 0 leaves the value as it
  // is.
  for (const Case& c : {Case{3.3f, 0, 0.5f, 3.5f}, Case{3.3f, 0, 0, 3.3f}, Case{3.25f, 0, 0.5f, 3.5f},
                        Case{-3.25f, -10, 0.5f, -3.0f}, Case{7, 1, 4, 9}}) {
    EXPECT_FLOAT_EQ(snapToStep(c.value, c.min, c.step), c.snapped) << c.value;
  }
  // Set by hand because this test has no fixture to load the fonts. 55 % of 400 would be 220, so
  // the second width shows the upper limit.
  scale = 1.0f;
  EXPECT_FLOAT_EQ(settingWidgetWidth(200), 110);  // 55 % of a narrow panel
  EXPECT_FLOAT_EQ(settingWidgetWidth(400), 132);
}

TEST_F(Frame, ADisabledPrimaryButtonIsNotBlue) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    int blue = 0;
    frame([&] {
      ImDrawList* list = ImGui::GetWindowDrawList();
      const int before = list->VtxBuffer.Size;
      ImGui::BeginDisabled(disabled);
      button("Start", Primary, {80, 0});
      ImGui::EndDisabled();
      for (int i = before; i < list->VtxBuffer.Size; ++i) {
        const ImU32 c = list->VtxBuffer[i].col;
        // ImGui's default packing has red in the lowest byte and alpha in the highest.
        const int r = c & 0xff, b = (c >> 16) & 0xff, a = (c >> 24) & 0xff;
        // A blue merely faded to ImGui's default disabled alpha of 0.6 has alpha 153 and would
        // still count, so the disabled button needs another colour.
        blue += b > 200 && r < 60 && a > 100;
      }
    });
    EXPECT_EQ(blue > 0, !disabled);
  }
}

TEST_F(Frame, ASlidersValueStandsClearOfIt) {
  for (const float exposure : {0.0f, 1.6f, -2.0f}) {
    SCOPED_TRACE(exposure);
    float value = exposure;
    float sliderRight = 0, textLeft = 0;
    frame([&] {
      ImDrawList* list = ImGui::GetWindowDrawList();
      const int before = list->VtxBuffer.Size;
      sliderSetting("Exposure", "", nullptr, value, -2, 2, 0.05f, [](float v) {
        char text[32];
        std::snprintf(text, sizeof text, "%+.2f EV", static_cast<double>(v));
        return std::string(text);
      });
      textLeft = ImGui::GetItemRectMin().x;  // the value text is the row's last item
      // The slider's right edge is found as the rightmost vertex in the frame background colour,
      // packed the same way as the vertices are.
      const ImU32 frameColour = ImGui::GetColorU32(ImGuiCol_FrameBg);
      for (int i = before; i < list->VtxBuffer.Size; ++i)
        if (list->VtxBuffer[i].col == frameColour)
          sliderRight = std::max(sliderRight, list->VtxBuffer[i].pos.x);
    });
    // Without this, finding no slider vertices would leave 0 and let the next check pass.
    ASSERT_GT(sliderRight, 0);
    EXPECT_GE(textLeft, sliderRight + 4);
  }
}

TEST_F(Frame, RowsEditInPlaceAndTellWhenTheyChanged) {
  int count = 2;
  bool on = false;
  struct Case {
    const char* name;
    std::function<bool()> row;
    std::function<bool()> edited;
  };
  // The rows capture count and on by reference, so a click edits the variables that edited()
  // reads.
  for (const Case& c :
       {Case{"stepper's +", [&] { return stepperSetting("Count", "", count, 0, 4, 1); },
             [&] { return count == 3; }},
        Case{"toggle", [&] { return toggleSetting("Switch", "", nullptr, on); },
             [&] { return on; }}}) {
    SCOPED_TRACE(c.name);
    ImVec2 at;
    bool changed = true;
    ImGui::GetIO().MousePos = {790, 590};  // away from the row
    frame([&] {
      changed = c.row();
      // For the stepper the last item is its + button, which the click must hit.
      at = lastItemCentre();
    });
    EXPECT_FALSE(changed);  // drawn alone, nothing changes
    EXPECT_FALSE(c.edited());
    EXPECT_TRUE(clickAt(at, c.row));
    // The row is drawn three times during the click, yet the count must rise by just one, from 2
    // to 3.
    EXPECT_TRUE(c.edited());
  }

  // A choice outside the list shows an empty box; picking from its menu repairs it.
  int choice = 7;
  const auto pick = [&] { return choiceSetting("Pick", "Help.", choice, {"A", "B"}, {"First."}); };
  ImVec2 box;
  bool changed = true;
  frame([&] {
    changed = pick();
    box = lastItemCentre();
  });
  EXPECT_FALSE(changed);
  EXPECT_FALSE(clickAt(box, pick));  // opens the menu only
  ASSERT_FALSE(ImGui::GetCurrentContext()->OpenPopupStack.empty());
  // One more frame lays the open menu out, so that its window has a place and size to aim at.
  frame([&] { pick(); });
  const ImGuiWindow* menu = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
  ASSERT_NE(menu, nullptr);
  // Two entries share the menu's height, so three quarters of the way down lies on the second,
  // "B", at index 1.
  const ImVec2 second{menu->Pos.x + menu->Size.x / 2, menu->Pos.y + menu->Size.y * 0.75f};
  EXPECT_TRUE(clickAt(second, pick));
  EXPECT_EQ(choice, 1);
}

}  // namespace
}  // namespace vesk::ui
