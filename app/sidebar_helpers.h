#pragma once

#include "pipeline/stage.h"

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the stage cards of the sidebar share: their header, the settings drawer line, a strip
// of figures, and the texts of amounts and counts.
namespace vesk {

// Running → Active; done or covered by an imported reconstruction → Done; failed → Failed.
int cardStateOf(StageState state);

void stageCardHeader(int step, const char* title, const std::string& status, int cardState,
                     const ImVec4& accent, std::optional<ImVec4> statusColour = std::nullopt);
// The fold-out line of a settings drawer; the flag after a click.
bool drawerHeader(bool& open, const char* label);
void statStrip(const std::vector<std::pair<std::string, std::string>>& figures);

// "0", else the sign (+ or U+2212 −), the rounded magnitude and the word for that sign.
std::string signedAmountText(float value, const char* positiveWord = nullptr,
                             const char* negativeWord = nullptr);
// "%zu" below 1000, "%.0fK" below a million, else "%.1fM".
std::string formatCount(unsigned long long count);
// 1234567 as "1,234,567".
std::string groupedNumber(unsigned long long count);

// Continues the line so that an item of that width ends at the content region's right edge.
void sameLineRight(float width);

// The text, or its middle cut out and replaced by "…" until it fits the width, never inside a
// UTF-8 character; "…" alone when nothing fits. measure gives a text's width.
std::string middleEllipsis(const std::string& text, float width,
                           const std::function<float(const std::string&)>& measure);
// Measured in the current font.
std::string middleEllipsis(const std::string& text, float width);

}  // namespace vesk
