/*
 * Checks that technique names parse in any case and through aliases, while focus sizes must match
 * exactly, and pins what values outside the enumerations fall back to.
 */
#include "core/technique.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

TEST(TechniqueNames, ParseAnyCaseWithAliases) {
  struct Case { const char* text; std::optional<Technique> technique; };
  // Text is not trimmed, so "mcmc " with its trailing space is refused just like empty text.
  for (const Case& c : {Case{"MCMC", Technique::MCMC}, Case{"Vanilla", Technique::Vanilla},
                        Case{"gSplat", Technique::Vanilla}, Case{"ADC", Technique::Vanilla},
                        Case{"MetalGauss", Technique::MCMC}, Case{"revov-avodi", Technique::MCMC},
                        Case{"mcmc ", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTechnique(c.text), c.technique);
  }
  // The shown name and the id must fall back to the same technique.
  EXPECT_EQ(techniqueName(static_cast<Technique>(7)), "MCMC");
  EXPECT_EQ(techniqueName(Technique::Vanilla), "Vanilla");
  EXPECT_EQ(techniqueId(static_cast<Technique>(7)), "mcmc");
}

TEST(FocusSizeNames, ExactTextsAndRadiusFactors) {
  EXPECT_EQ(parseFocusSize("wide"), FocusSize::Wide);
  EXPECT_EQ(parseFocusSize("Wide"), std::nullopt);
  EXPECT_EQ(focusSizeName(static_cast<FocusSize>(5)), "medium");
  // The fallback size has factor 1, which agrees with its name, "medium".
  EXPECT_EQ(focusSizeScale(static_cast<FocusSize>(5)), 1.0f);
  EXPECT_EQ(focusSizeScale(FocusSize::Tight), 0.5f);
  EXPECT_EQ(focusSizeScale(FocusSize::Wide), 1.5f);
}

}  // namespace
}  // namespace vesk::gs
