/*
 * Checks the training panel's texts and its splat budget against GPU memory, then draws the panel
 * for both techniques. budgetMemory turns a heap size into a cost model, which budgetName and
 * budgetNotice use to label a budget or to warn about it.
 */
#include "ui/training_settings_panel.h"

#include "tests/ui/headless_imgui.h"

#include <gtest/gtest.h>

namespace vesk::ui {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(TrainingSettingsPanel, CountsAndTitles) {
  struct Case {
    std::uint64_t n;
    const char* text;
  };
  // At most one decimal, dropped when it is zero; below a thousand the number stands as it is.
  for (const Case& c : {Case{1000000, "1M"}, Case{2500000, "2.5M"}, Case{999, "999"},
                        Case{100000, "100K"}, Case{1500000, "1.5M"}, Case{0, "0"}}) {
    EXPECT_EQ(compactCount(c.n), c.text) << c.n;
  }
  EXPECT_EQ(techniqueTitle(1), "MCMC · fixed budget · Vulkan");
  EXPECT_EQ(techniqueTitle(0), "Vanilla · adaptive density · Vulkan");
  // "GB" here counts units of 2^30 bytes; in units of 10^9 this would read 1.6.
  EXPECT_EQ(formatGigabytes(1.5 * kGiB), "1.5 GB");
}

TEST(TrainingSettingsPanel, BudgetAgainstGpuMemory) {
  const BudgetMemory memory = budgetMemory(2 * kGiB);  // lavapipe's heap
  ASSERT_GT(memory.perMillion, 0);
  EXPECT_EQ(budgetName(100000000, false, memory), "100M — too large");
  EXPECT_EQ(budgetName(100000, false, memory), "100K");
  // A budget of 0 has two names: the flag decides between "Unlimited" and "Auto".
  EXPECT_EQ(budgetName(0, true, memory), "Unlimited");
  EXPECT_EQ(budgetName(0, false, memory), "Auto");

  TrainingSettings s;
  s.splatBudget = 100000000;
  const auto refusal = budgetNotice(s, false, 2 * kGiB, memory);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->refusal);
  EXPECT_EQ(refusal->text.rfind("100M splats need about ", 0), 0u);
  // The notice must quote the same number that fit() returns.
  EXPECT_NE(refusal->text.find("Training will refuse to start. The most that fits is about " +
                               compactCount(memory.fit()) + ", less with large images."),
            std::string::npos);
  // fit() may round, so its need can miss the available memory by up to the cost of a million
  // splats.
  EXPECT_NEAR(memory.need(static_cast<double>(memory.fit())), memory.available, memory.perMillion);

  s.splatBudget = 0;  // Vanilla grows to what fits: nothing to warn about
  EXPECT_FALSE(budgetNotice(s, true, 2 * kGiB, memory));
  s.splatBudget = 100000;
  EXPECT_FALSE(budgetNotice(s, false, 2 * kGiB, memory));

  // Between 70 % and all of what is available: the orange notice.
  BudgetMemory tight = memory;
  // Makes a million splats need exactly 80 % of what is available, inside the warning band but
  // short of a refusal.
  tight.available = tight.need(1000000) / 0.8;
  s.splatBudget = 1000000;
  const auto close = budgetNotice(s, false, 2 * kGiB, tight);
  ASSERT_TRUE(close);
  EXPECT_FALSE(close->refusal);
  EXPECT_NE(close->text.find("Close to the limit"), std::string::npos);
}

TEST(TrainingSettingsPanel, AZeroCostPerMillionFitsNothingRatherThanDividingByZero) {
  BudgetMemory unknown;
  // Available less base is -1e9; divided by 0 that is minus infinity, which has no valid
  // conversion to an unsigned count.
  unknown.available = 1e9;
  unknown.base = 2e9;  // even an empty trainer does not fit
  unknown.perMillion = 0;
  EXPECT_EQ(unknown.fit(), 0u);
  TrainingSettings s;
  s.splatBudget = 500000;
  const auto notice = budgetNotice(s, false, 1 * kGiB, unknown);
  ASSERT_TRUE(notice);
  // The comma pins the whole number, so "0.5M" would not match.
  EXPECT_NE(notice->text.find("The most that fits is about 0,"), std::string::npos);
}

TEST(TrainingSettingsPanel, DrawsBothTechniquesWithoutChangingAnything) {
  const HeadlessImGui imgui(ImVec2{400, 3000});
  for (gs::Technique technique : {gs::Technique::Vanilla, gs::Technique::MCMC}) {
    TrainingSettings s;
    s.technique = technique;
    s.focusRegion = s.exportTexturedMesh = s.exportCollider = true;
    s.splatBudget = 1500000;  // outside the list
    s.textureSize = 3000;
    // The copy is taken after the unlisted budget and texture size are set, so drawing must keep
    // both.
    const TrainingSettings before = s;
    ImGui::NewFrame();
    ImGui::Begin("panel");
    EXPECT_FALSE(trainingSettingsPanel(s, 2 * kGiB, true, 1200));
    ImGui::End();
    ImGui::EndFrame();
    EXPECT_EQ(s, before);
  }
}

}  // namespace
}  // namespace vesk::ui
