/*
 * Loads the interface's fonts into ImGui's atlas at scaled pixel sizes and sets the matching
 * style. loadFonts is the entry: it stores the scale, refills the global font pointers through
 * addFirstFont and then applies the style. The font sizes and the style both read the global
 * scale, so it is set before either. An ImGui context must exist, and the atlas has to be built
 * again after each load.
 */
#include "ui/fonts.h"

#include <imgui.h>

#include <cmath>
#include <filesystem>
#include <system_error>

namespace vesk::ui {

// Change it through loadFonts; assigning it alone leaves fonts and style at the old size.
float scale = 1.0f;
// The atlas owns the fonts. The pointers are null until loadFonts runs, and copies taken earlier
// dangle after the next load. The numbers in the names are base sizes, not pixels.
ImFont* fontRegular13 = nullptr;
ImFont* fontStrong13 = nullptr;
ImFont* fontRegular12 = nullptr;
ImFont* fontStrong12 = nullptr;
ImFont* fontRegular11 = nullptr;
ImFont* fontRegular10 = nullptr;
ImFont* fontStrong10 = nullptr;
ImFont* fontMono12 = nullptr;
ImFont* fontMono11 = nullptr;
ImFont* fontMono10 = nullptr;
ImFont* fontStrong15 = nullptr;
ImFont* fontRegular22 = nullptr;

namespace {

// Latin-1, Latin Extended-A, punctuation, arrows, mathematical operators, geometric shapes.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2044, 0x2190, 0x21FF,
                                0x2200, 0x22FF, 0x25A0, 0x25FF, 0};

void applyStyle() {
  ImGuiStyle& style = ImGui::GetStyle();
  // Starts from ImGui's defaults because ScaleAllSizes multiplies in place: at scale 1.5 a second
  // load would otherwise turn a padding of 18 into 27.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.WindowPadding = {12, 12};
  style.WindowRounding = 10;
  style.WindowBorderSize = 1;
  style.ChildRounding = 9;
  style.ChildBorderSize = 1;
  style.PopupRounding = 8;
  style.PopupBorderSize = 1;
  style.FramePadding = {8, 3};
  style.FrameRounding = 5;
  style.FrameBorderSize = 0;
  style.ItemSpacing = {8, 7};
  style.ItemInnerSpacing = {6, 4};
  style.ScrollbarSize = 10;
  style.ScrollbarRounding = 8;
  style.GrabMinSize = 12;
  style.GrabRounding = 10;
  style.TabRounding = 6;

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = {0.92f, 0.92f, 0.93f, 1};
  c[ImGuiCol_TextDisabled] = {0.62f, 0.62f, 0.65f, 1};
  c[ImGuiCol_WindowBg] = {0.118f, 0.118f, 0.122f, 1};
  c[ImGuiCol_ChildBg] = {0, 0, 0, 0};
  c[ImGuiCol_PopupBg] = {0.17f, 0.17f, 0.18f, 0.98f};
  c[ImGuiCol_Border] = {1, 1, 1, 0.09f};
  // White at low alpha lightens whatever lies beneath, so one value suits both windows and popups.
  c[ImGuiCol_FrameBg] = {1, 1, 1, 0.07f};
  c[ImGuiCol_FrameBgHovered] = {1, 1, 1, 0.11f};
  c[ImGuiCol_FrameBgActive] = {1, 1, 1, 0.15f};
  c[ImGuiCol_TitleBg] = {0.176f, 0.176f, 0.184f, 1};
  c[ImGuiCol_TitleBgActive] = {0.176f, 0.176f, 0.184f, 1};
  c[ImGuiCol_ScrollbarBg] = {0, 0, 0, 0};
  c[ImGuiCol_ScrollbarGrab] = {1, 1, 1, 0.18f};
  c[ImGuiCol_ScrollbarGrabHovered] = {1, 1, 1, 0.28f};
  c[ImGuiCol_CheckMark] = {1, 1, 1, 1};
  c[ImGuiCol_SliderGrab] = {0.9f, 0.9f, 0.92f, 1};
  c[ImGuiCol_SliderGrabActive] = {1, 1, 1, 1};
  c[ImGuiCol_Button] = {1, 1, 1, 0.1f};
  c[ImGuiCol_ButtonHovered] = {1, 1, 1, 0.16f};
  c[ImGuiCol_ButtonActive] = {1, 1, 1, 0.22f};
  c[ImGuiCol_Header] = {0.04f, 0.52f, 1, 0.3f};
  c[ImGuiCol_HeaderHovered] = {0.04f, 0.52f, 1, 0.55f};
  c[ImGuiCol_HeaderActive] = {0.04f, 0.52f, 1, 1};
  c[ImGuiCol_Separator] = {1, 1, 1, 0.1f};
  c[ImGuiCol_PlotHistogram] = {0.04f, 0.52f, 1, 1};
  c[ImGuiCol_NavHighlight] = {0.04f, 0.52f, 1, 1};
  c[ImGuiCol_ModalWindowDimBg] = {0, 0, 0, 0.45f};

  // Must follow the sizes above, or they would stay unscaled. ImGui cuts results to whole pixels:
  // a padding of 3 at 1.5 becomes 4.
  style.ScaleAllSizes(scale);
}

// A path that cannot be examined counts as absent instead of throwing.
bool somethingAt(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

}  // namespace

// Within each family the files stand in order of preference.
FontFiles systemFontFiles() {
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";
  const std::string liberation = "/usr/share/fonts/truetype/liberation/";
  return {{dejavu + "DejaVuSans.ttf", liberation + "LiberationSans-Regular.ttf"},
          {dejavu + "DejaVuSans-Bold.ttf", liberation + "LiberationSans-Bold.ttf"},
          {dejavu + "DejaVuSansMono.ttf", liberation + "LiberationMono-Regular.ttf"}};
}

// Base 13 at scale 1 gives 15.34, rounded to 15 pixels.
float fontPixelSize(float base) { return std::round(base * 1.18f * scale); }

ImFont* addFirstFont(const std::vector<std::string>& paths, float base) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const float pixels = fontPixelSize(base);
  for (const std::string& path : paths) {
    // ImGui treats a missing font file as a usage error and may assert, so the path is tested
    // first.
    if (!somethingAt(path)) continue;
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    // The atlas keeps the pointer to the glyph ranges until it is built, so they must outlive this
    // call. A file that fails to load gives null, and the next path is tried.
    if (ImFont* font = atlas->AddFontFromFileTTF(path.c_str(), pixels, &config, kGlyphRanges))
      return font;
  }
  ImFontConfig config;
  // Without a size the built-in font would come at its own 13 pixels, whatever the scale.
  config.SizePixels = pixels;
  return atlas->AddFontDefault(&config);
}

void loadFonts(float newScale, const FontFiles& files) {
  scale = newScale;
  // Frees the fonts of the previous load, so the pointers must all be assigned again below.
  ImGui::GetIO().Fonts->Clear();
  // Loaded first because ImGui uses the atlas's first font as its default.
  fontRegular13 = addFirstFont(files.regular, 13);
  fontStrong13 = addFirstFont(files.strong, 13);
  fontRegular12 = addFirstFont(files.regular, 12);
  fontStrong12 = addFirstFont(files.strong, 12);
  fontRegular11 = addFirstFont(files.regular, 11);
  fontRegular10 = addFirstFont(files.regular, 10);
  fontStrong10 = addFirstFont(files.strong, 10);
  fontMono12 = addFirstFont(files.mono, 12);
  fontMono11 = addFirstFont(files.mono, 11);
  fontMono10 = addFirstFont(files.mono, 10);
  fontStrong15 = addFirstFont(files.strong, 15);
  fontRegular22 = addFirstFont(files.regular, 22);
  applyStyle();
}

}  // namespace vesk::ui
