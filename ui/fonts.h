#pragma once

#include <string>
#include <vector>

struct ImFont;

// The interface's scale and its twelve fonts. Every call of loadFonts replaces the fonts, so
// callers read the handles afresh each frame and never keep one across a scale change.
namespace vesk::ui {

// 1 until the first loadFonts.
extern float scale;
inline float scaled(float pixels) { return pixels * scale; }

extern ImFont* fontRegular13;  // Dear ImGui's default: added first
extern ImFont* fontStrong13;
extern ImFont* fontRegular12;
extern ImFont* fontStrong12;
extern ImFont* fontRegular11;
extern ImFont* fontRegular10;
extern ImFont* fontStrong10;
extern ImFont* fontMono12;
extern ImFont* fontMono11;
extern ImFont* fontMono10;
extern ImFont* fontStrong15;
extern ImFont* fontRegular22;

// The files tried for each family, in order.
struct FontFiles {
  std::vector<std::string> regular, strong, mono;
};
// DejaVu first, then Liberation, in the system's font folders.
FontFiles systemFontFiles();

// Pixel size of a font of that base size at the current scale: base × 1.18 × scale, rounded.
float fontPixelSize(float base);

// Resets the style for the scale and rebuilds the twelve fonts. Needs a Dear ImGui context; the
// renderer's font texture must be made again afterwards.
void loadFonts(float newScale, const FontFiles& files = systemFontFiles());

// The first of the files that exists and loads, else Dear ImGui's built-in font, at that size.
ImFont* addFirstFont(const std::vector<std::string>& paths, float base);

}  // namespace vesk::ui
