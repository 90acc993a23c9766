/*
 * Checks the ingest panel's rules as plain functions (which sections show, the overlap arithmetic,
 * the notices), then draws the panel once in a windowless ImGui context. The settings are compared
 * before and after drawing, so a silent edit fails as well as a reported one.
 */
#include "ui/ingest_settings_panel.h"

#include "tests/ui/headless_imgui.h"
#include "ui/setting_rows.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace vesk::ui {
namespace {

TEST(IngestSettingsPanel, SectionsFollowTheInputs) {
  struct Case {
    bool footage, sphere, fisheye;
    std::optional<bool> blur;
    IngestSections shown;
  };
  // With footage, an unset blur shows the third section as true does; only an explicit false hides
  // it. A sphere adds the last two sections, a fisheye the fourth and fifth.
  const Case cases[] = {
      {false, false, false, std::nullopt, {false, true, false, false, false, false}},
      {true, false, false, std::nullopt, {true, true, true, false, false, false}},
      {true, false, false, false, {true, true, false, false, false, false}},
      {true, true, false, true, {true, true, true, false, true, true}},
      {true, false, true, true, {true, true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ingestSections(c.footage, c.sphere, c.fisheye, c.blur), c.shown)
        << c.footage << c.sphere << c.fisheye;
  }
}

TEST(IngestSettingsPanel, OverlapSummary) {
  IngestSettings s;
  // Six views stand 360 / 6 = 60° apart, so 90° views overlap by 30°. 200 / 6 gives 33 whole
  // spheres, and 33 × 6 = 198 images.
  s.viewsPerFrame = 6, s.fieldOfView = 90, s.targetFrameCount = 200, s.includePoles = false;
  EXPECT_EQ(overlapSummary(s), (PanelNotice{"30° overlap · ~198 images from ~33 spheres", false}));
  s.viewsPerFrame = 4;  // 90° apart: no overlap to speak of
  EXPECT_EQ(overlapSummary(s),
            (PanelNotice{"Only 0° overlap — raise the field of view or add views, or COLMAP won't "
                         "match them.",
                         true}));
  s.fieldOfView = 100;  // exactly spacing + 10 still warns
  EXPECT_TRUE(overlapSummary(s).warning);
  // Ten views stand 36° apart: 90 - 36 = 54. The poles make 12 images a sphere, and 20 / 12 would
  // leave one sphere, but the count does not go below 8, hence 96 images.
  s.viewsPerFrame = 10, s.includePoles = true, s.targetFrameCount = 20, s.fieldOfView = 90;
  EXPECT_EQ(overlapSummary(s).text, "54° overlap · ~96 images from ~8 spheres");
  // Three views stand 120° apart, which leaves a 120° view no overlap.
  s.viewsPerFrame = 2, s.includePoles = false, s.fieldOfView = 120;  // spaced as three
  EXPECT_TRUE(overlapSummary(s).warning);
  EXPECT_EQ(overlapSummary(s).text.rfind("Only 0° overlap", 0), 0u);
}

TEST(IngestSettingsPanel, ObstructionNoticesAndValueTexts) {
  IngestSettings s;
  s.autoMask = false, s.fisheyeMaskBelow = 20, s.fisheyeEdgeMargin = 0.1;
  const auto both = obstructionNotices(s);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].warning && both[1].warning);
  EXPECT_EQ(both[0].text.rfind("Hiding features", 0), 0u);
  EXPECT_EQ(both[1].text.rfind("Trimming steadies", 0), 0u);
  // Automatic masking silences both warnings though their values stay set; the crop then brings a
  // plain notice.
  s.autoMask = true;
  s.fisheyeCropEdges = 0.15;
  const auto gap = obstructionNotices(s);
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_FALSE(gap[0].warning);
  EXPECT_EQ(gap[0].text.rfind("A deep edge crop", 0), 0u);

  EXPECT_EQ(percentOrOff(0.25f), "25%");
  EXPECT_EQ(percentOrOff(0), "off");
  EXPECT_EQ(degreesOrOff(0), "off");
  EXPECT_EQ(degreesOrOff(35), "35°");
}

TEST(IngestSettingsPanel, DrawsWithoutChangingAnything) {
  const HeadlessImGui imgui(ImVec2{400, 1200});
  IngestSettings s;
  s.maxDimension = 3000;  // from the command line: shown as one more option
  const IngestSettings before = s;
  // Both start true, so a false at the end must have come from the rows.
  bool changed = true;
  bool picked = true;
  ImGui::NewFrame();
  ImGui::Begin("panel");
  changed = ingestSettingsPanel(s, true, true, true, false, true);
  // A value missing from the choices must be kept, not moved to the nearest one.
  int value = 3000;
  picked = valueChoiceSetting<int>("Size", "", value, {1280, 1920},
                                   [](const int& v) { return std::to_string(v) + " px"; });
  ImGui::End();
  ImGui::EndFrame();
  EXPECT_FALSE(changed);
  EXPECT_FALSE(picked);
  EXPECT_EQ(value, 3000);
  EXPECT_EQ(s, before);
}

}  // namespace
}  // namespace vesk::ui
