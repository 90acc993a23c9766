#pragma once

#include <imgui.h>

#include <string>

// The drawing kit every screen uses: cards, floating chips, buttons in six looks, vector icons,
// progress bar, spinner, step badges, headings, notices. Free functions for the interface
// thread inside a Dear ImGui frame; cards and chips open and close in pairs within one frame.
namespace vesk::ui {

// Colours of the whole interface.
inline const ImVec4 kText{0.92f, 0.92f, 0.93f, 1};
inline const ImVec4 kDimText{0.62f, 0.62f, 0.65f, 1};
inline const ImVec4 kFaintText{0.42f, 0.42f, 0.45f, 1};
inline const ImVec4 kWindow{0.118f, 0.118f, 0.122f, 1};
inline const ImVec4 kBars{0.176f, 0.176f, 0.184f, 1};
inline const ImVec4 kBlue{0.04f, 0.52f, 1, 1};
inline const ImVec4 kGreen{0.19f, 0.82f, 0.35f, 1};
inline const ImVec4 kRed{1, 0.27f, 0.23f, 1};
inline const ImVec4 kOrange{1, 0.62f, 0.04f, 1};
inline const ImVec4 kYellow{1, 0.84f, 0.04f, 1};
inline const ImVec4 kHelpYellow{0.98f, 0.8f, 0.18f, 1};
inline const ImVec4 kTeal{0.25f, 0.78f, 0.88f, 1};
inline const ImVec4 kIndigo{0.37f, 0.36f, 0.9f, 1};
inline const ImVec4 kPurple{0.75f, 0.35f, 0.95f, 1};

// Section headings of the three settings panels.
inline const ImVec4 framesAccent{0.25f, 0.78f, 0.88f, 1};
inline const ImVec4 sparseAccent{0.37f, 0.36f, 0.90f, 1};
inline const ImVec4 trainAccent{0.75f, 0.35f, 0.95f, 1};

enum CardState : int { Idle = 0, Active = 1, Done = 2, Failed = 3 };
enum ButtonStyle : int { Plain = 0, Primary = 1, Danger = 2, Compact = 3, Small = 4, Link = 5 };

// The 31 icon kinds; other numbers draw nothing.
enum Icon : int {
  Play, Pause, Stop, Home, Help, Settings, ChevronRight, ChevronDown, ChevronUp, Document, Reveal,
  Info, Close, Check, Folder, AddImage, Graph, Layers, Terminal, Cube, Tray, Warning, Image, Film,
  Globe, Frames, Sparkle, Camera, RotateLeft, RotateRight, UpDown
};
inline constexpr int kIconCount = 31;

// (red, green, blue, alpha × factor) packed, with the style's global alpha as ImGui applies it.
ImU32 colourU32(const ImVec4& colour, float alphaFactor = 1.0f);

void beginCard(const char* id, const ImVec4& accent, int state);
void endCard();

// A chip anchored right or bottom lands in place from its second frame, once its size is known.
void beginChip(const char* id, ImVec2 position, bool anchorRight = false, bool anchorBottom = false,
               bool pill = false);
void endChip();

bool button(const char* label, int style, ImVec2 size = {0, 0});
bool iconButton(const char* label, int icon, int style);
bool iconToolButton(const char* id, int icon, float size, const ImVec4& colour,
                    const char* tooltip = nullptr);
void icon(int kind, float size, const ImVec4& colour);
void drawIcon(ImDrawList* list, int kind, ImVec2 centre, float size, ImU32 colour);

// fraction < 0 sweeps; height in unscaled pixels.
void progressBar(float fraction, float height);
void spinner(float radius, const ImVec4& colour);
void stepBadge(int number, int state, const ImVec4& accent);
void smallText(const char* text, const ImVec4& colour);
void noticeText(const std::string& text, const ImVec4& colour, bool withIcon);

// The indeterminate bar's blue segment at a time, as fractions of the width.
struct Segment {
  float from, to;
};
Segment sweepSegment(double seconds);

// Hovered for at least that long (seconds), by the hovered item's own timer.
bool hoveredFor(float seconds);
inline constexpr float kShortHoverDelay = 0.15f;
inline constexpr float kNormalHoverDelay = 0.40f;

}  // namespace vesk::ui
