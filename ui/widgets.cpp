/*
 * Draws the small parts of an ImGui interface: cards, chips, buttons, icons, progress indicators
 * and short texts. Cards and chips come as begin/end pairs: begin splits the window's draw list
 * into two channels and sends the content to the upper one, and end, when the size is known,
 * paints the background into the lower one and merges them. What end needs waits on a stack, so
 * pairs may nest but must close in reverse order, in the window that opened them. The icons go
 * through drawIcon, which plots them with Shape in units relative to their size. The stacks, chip
 * sizes and hover timer are file-level and unlocked, so one thread must make the calls.
 */
#include "ui/widgets.h"

#include "ui/fonts.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace vesk::ui {
namespace {

constexpr float kPi = 3.14159265358979f;

// What beginCard leaves for endCard. The splitter sits behind a pointer, so that moving the
// record, when the vector grows or endCard takes it out, leaves the splitter and its channel
// buffers in place.
struct OpenCard {
  ImVec4 accent;
  int state;
  ImVec2 start;  // top-left of the card
  std::unique_ptr<ImDrawListSplitter> splitter;
};
// Innermost card last. Each one has its own splitter, so a card opened inside another splits and
// merges without touching the outer card's channels.
std::vector<OpenCard> cards;

struct OpenChip {
  std::string id;
  ImVec2 start;
  bool pill;
  std::unique_ptr<ImDrawListSplitter> splitter;
};
// The key is the bare id given to beginChip, not combined with ImGui's id stack, so two chips with
// the same id share one size even in different windows.
std::map<std::string, ImVec2> chipSizes;  // as measured when each chip last closed
std::vector<OpenChip> chips;

// One record is enough, since it follows the single item under the pointer. The starting frame of
// -10 makes the first hover count as new even at frame 0.
struct DisabledHover {
  ImGuiID id = 0;
  double since = 0;
  int frame = -10;  // the last frame it was hovered
};
DisabledHover disabledHover;

// Points given in units of h about the centre.
struct Shape {
  ImDrawList* list;
  ImVec2 c;
  // Half the icon's size in pixels, so coordinates from -1 to 1 span the whole icon. y grows
  // downwards, as on the screen.
  float h;
  // The icon's basic stroke in pixels. Thickness and rounding arguments are in pixels too and are
  // not multiplied by h.
  float t;
  ImU32 colour;
  ImVec2 at(float x, float y) const { return {c.x + x * h, c.y + y * h}; }
  void line(float x0, float y0, float x1, float y1, float thickness) const {
    list->AddLine(at(x0, y0), at(x1, y1), colour, thickness);
  }
  void poly(std::initializer_list<ImVec2> units, bool closed, float thickness) const {
    std::vector<ImVec2> points;
    for (const ImVec2& u : units) points.push_back(at(u.x, u.y));
    list->AddPolyline(points.data(), static_cast<int>(points.size()), colour,
                      closed ? ImDrawFlags_Closed : ImDrawFlags_None, thickness);
  }
  // The outline must be convex and run clockwise on screen, as ImGui's anti-aliased convex fill
  // expects. A concave figure has to be put together from several fills, as star does.
  void filledPoly(std::initializer_list<ImVec2> units, ImU32 fill) const {
    std::vector<ImVec2> points;
    for (const ImVec2& u : units) points.push_back(at(u.x, u.y));
    list->AddConvexPolyFilled(points.data(), static_cast<int>(points.size()), fill);
  }
  void rect(float x0, float y0, float x1, float y1, float rounding, float thickness) const {
    list->AddRect(at(x0, y0), at(x1, y1), colour, rounding, 0, thickness);
  }
  void fill(float x0, float y0, float x1, float y1, float rounding, ImU32 fillColour) const {
    list->AddRectFilled(at(x0, y0), at(x1, y1), fillColour, rounding);
  }
  void circle(float x, float y, float radius, float thickness, int segments = 24) const {
    list->AddCircle(at(x, y), radius * h, colour, segments, thickness);
  }
  // The radius here is in pixels, unlike that of circle, which is in units of h. Callers multiply
  // by h themselves when the disc should grow with the icon.
  void disc(float x, float y, float radius, ImU32 fillColour) const {
    list->AddCircleFilled(at(x, y), radius, fillColour, 24);
  }
};

// The eight points alternate between tips at the full reach and waist corners at 0.28 of it. That
// outline is concave, so it is filled as a fan of triangles around the centre; the modulo joins
// the last point to the first.
void star(const Shape& s, float x, float y, float reach) {
  const float w = 0.28f * reach;
  const ImVec2 centre = s.at(x, y);
  const ImVec2 points[8] = {s.at(x, y - reach), s.at(x + w, y - w), s.at(x + reach, y),
                            s.at(x + w, y + w), s.at(x, y + reach), s.at(x - w, y + w),
                            s.at(x - reach, y), s.at(x - w, y - w)};
  for (int i = 0; i < 8; ++i)
    s.list->AddTriangleFilled(centre, points[i], points[(i + 1) % 8], s.colour);
}

// m is 1 or -1 and mirrors every x, so one drawing serves both directions.
void rotateArrow(const Shape& s, float m) {
  // Mirroring swaps left and right, while AddRect wants the smaller corner first: m = 1 gives -0.1
  // to 0.85, and m = -1 gives -0.85 to 0.1.
  const float x0 = std::min(0.85f * m, -0.1f * m), x1 = std::max(0.85f * m, -0.1f * m);
  s.list->AddRect(s.at(x0, -0.05f), s.at(x1, 0.85f), s.colour, 0.18f * s.h, 0, 1.2f * s.t);
  std::vector<ImVec2> arc;
  for (int i = 0; i <= 16; ++i) {
    // Seventeen points from -180 to -60 degrees, which pass over the top because y grows
    // downwards. The first lies at x = -0.52 m, just above the tip of the arrowhead drawn below at
    // the same x.
    const float a = -kPi + static_cast<float>(i) * (2 * kPi / 3) / 16;
    arc.push_back(s.at(m * (0.72f * std::cos(a) + 0.2f), 0.72f * std::sin(a) - 0.05f));
  }
  s.list->AddPolyline(arc.data(), static_cast<int>(arc.size()), s.colour, ImDrawFlags_None,
                      1.2f * s.t);
  s.poly({{-0.82f * m, -0.25f}, {-0.52f * m, 0.07f}, {-0.22f * m, -0.25f}}, false, 1.2f * s.t);
}

void imageShape(const Shape& s) {
  s.rect(-0.9f, -0.7f, 0.9f, 0.7f, 1.5f * s.t, s.t);
  s.filledPoly({{-0.7f, 0.5f}, {-0.2f, -0.15f}, {0.25f, 0.5f}}, s.colour);
  s.filledPoly({{0.05f, 0.5f}, {0.4f, 0.05f}, {0.72f, 0.5f}}, s.colour);
  s.disc(0.45f, -0.35f, 0.14f * s.h, s.colour);
}

// The "?" in the semibold font whose size is nearest 0.85 × size, centred on its own ink.
void questionMark(const Shape& s, float size) {
  ImFont* best = nullptr;
  float bestGap = 0;
  for (ImFont* font : {fontStrong10, fontStrong12, fontStrong13, fontStrong15}) {
    if (!font) continue;
    // With fonts of 10, 12, 13 and 15 pixels, a size of 15 aims at 12.75 and takes the 13. On a
    // tie the font listed first stays. Null fonts are passed over, and with none left the icon
    // goes without its mark.
    const float gap = std::fabs(font->FontSize - 0.85f * size);
    if (!best || gap < bestGap) best = font, bestGap = gap;
  }
  if (!best) return;
  const ImFontGlyph* glyph = best->FindGlyph('?');
  if (!glyph) return;
  // The glyph's box is measured from the text position, so subtracting its middle centres the
  // visible mark rather than its advance width. Whole pixels keep it sharp, and drawing at the
  // font's own size keeps these offsets valid.
  const float x = std::round(s.c.x - (glyph->X0 + glyph->X1) / 2);
  const float y = std::round(s.c.y - (glyph->Y0 + glyph->Y1) / 2);
  s.list->AddText(best, best->FontSize, {x, y}, s.colour, "?");
}

}  // namespace

// GetColorU32 also multiplies by the style's global alpha, so what is drawn with these colours
// fades along with ImGui's own widgets inside a disabled section.
ImU32 colourU32(const ImVec4& colour, float alphaFactor) {
  return ImGui::GetColorU32(ImVec4(colour.x, colour.y, colour.z, colour.w * alphaFactor));
}

// Asks about the item submitted last, so it must be called directly after that item and before
// another one is added.
bool hoveredFor(float seconds) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return false;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetItemID();
  if (id != 0 && g.HoveredId == id) return g.HoveredIdTimer >= seconds;
  // A disabled item has no hovered id; keep a timer of our own for it.
  const double now = ImGui::GetTime();
  const int frame = ImGui::GetFrameCount();
  // The timer restarts for another item or after a skipped frame, so this must be called on every
  // frame of the hover. Last seen at frame 100, a call at 101 carries on, while one at 102 starts
  // again from zero.
  if (disabledHover.id != id || disabledHover.frame < frame - 1) disabledHover = {id, now, frame};
  disabledHover.frame = frame;
  return now - disabledHover.since >= seconds;
}

void beginCard(const char* id, const ImVec4& accent, int state) {
  ImGui::PushID(id);
  OpenCard card{accent, state, ImGui::GetCursorScreenPos(), std::make_unique<ImDrawListSplitter>()};
  ImDrawList* list = ImGui::GetWindowDrawList();
  card.splitter->Split(list, 2);
  // The content goes to the upper channel, because the background can be painted only once the
  // height is known and must still lie beneath it.
  card.splitter->SetCurrentChannel(list, 1);
  ImGui::BeginGroup();
  // Window padding (11, 10) on every side.
  ImGui::Dummy({0, scaled(10) - ImGui::GetStyle().ItemSpacing.y});
  ImGui::Indent(scaled(11));
  // The card's right padding: rows that fill the available width stop short of its border.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // These are ImGui internals that the layout of later rows reads. endCard adds the same amount
  // back, so the value of scaled(11) must not change in between. The item width below is taken
  // after the shrinking so that it respects the padding.
  window->ContentRegionRect.Max.x -= scaled(11);
  window->WorkRect.Max.x -= scaled(11);
  ImGui::PushItemWidth(ImGui::GetContentRegionAvail().x);
  cards.push_back(std::move(card));
}

void endCard() {
  IM_ASSERT(!cards.empty());
  OpenCard card = std::move(cards.back());
  cards.pop_back();
  ImGui::PopItemWidth();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The full width is restored before the right edge is computed further down; otherwise the
  // card's border would stop short by its own padding.
  window->ContentRegionRect.Max.x += scaled(11);
  window->WorkRect.Max.x += scaled(11);
  ImGui::Unindent(scaled(11));
  // The last row has already moved the cursor on by the item spacing, so only the rest is added:
  // with a padding of 10 and a spacing of 4, this is 6. The matching gap in beginCard relies on
  // the spacing that follows it.
  ImGui::Dummy({0, scaled(10) - ImGui::GetStyle().ItemSpacing.y});
  ImGui::EndGroup();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const ImVec2 min = card.start;
  // The last item is still the group just closed, so its lower edge is the card's bottom. An item
  // submitted in between would change this.
  const ImVec2 max{right, ImGui::GetItemRectMax().y};
  card.splitter->SetCurrentChannel(list, 0);
  const float rounding = scaled(9);
  list->AddRectFilled(min, max, colourU32(kWindow), rounding);
  // A faint white outline is the default. An active card takes its accent for the border, with a
  // thicker line and a stronger stripe, and a failed one turns red but keeps the stripe in its
  // accent.
  ImVec4 border{1, 1, 1, 0.07f};
  if (card.state == Active) border = {card.accent.x, card.accent.y, card.accent.z, 0.7f};
  if (card.state == Failed) border = {1, 0.27f, 0.23f, 0.45f};
  list->AddRect(min, max, colourU32(border), rounding, 0, card.state == Active ? 1.5f : 1.0f);
  list->PushClipRect(min, max, true);
  list->AddRectFilled(min, {min.x + scaled(3), max.y},
                      colourU32(card.accent, card.state == Active ? 0.9f : 0.5f), rounding,
                      ImDrawFlags_RoundCornersLeft);
  list->PopClipRect();
  card.splitter->Merge(list);
  // The group ends at the content; the card itself spans the full width.
  ImGui::SetCursorScreenPos({min.x, max.y});
  ImGui::Dummy({max.x - min.x, 0});
  ImGui::PopID();
}

// position is the screen corner that the anchors select. A right or bottom anchor needs the size
// before the content exists, so the size from the last close is used: at x = 500 and a width of
// 120 the chip starts at 380. When no size is known yet it starts at 500, and a changed size takes
// effect the next time the chip is opened.
void beginChip(const char* id, ImVec2 position, bool anchorRight, bool anchorBottom, bool pill) {
  const auto known = chipSizes.find(id);
  const ImVec2 size = known == chipSizes.end() ? ImVec2(0, 0) : known->second;
  const ImVec2 start{anchorRight ? position.x - size.x : position.x,
                     anchorBottom ? position.y - size.y : position.y};
  ImGui::SetCursorScreenPos(start);
  OpenChip chip{id, start, pill, std::make_unique<ImDrawListSplitter>()};
  ImDrawList* list = ImGui::GetWindowDrawList();
  chip.splitter->Split(list, 2);
  chip.splitter->SetCurrentChannel(list, 1);
  const ImVec2 padding = pill ? ImVec2(scaled(3), scaled(3)) : ImVec2(scaled(8), scaled(7));
  ImGui::PushID(id);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {scaled(6), scaled(3)});
  // Two groups: the inner one starts at the padded corner, which makes later lines begin there too
  // and measures the content alone; the outer one takes in the padding.
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos({start.x + padding.x, start.y + padding.y});
  ImGui::BeginGroup();
  chips.push_back(std::move(chip));
}

void endChip() {
  IM_ASSERT(!chips.empty());
  OpenChip chip = std::move(chips.back());
  chips.pop_back();
  ImGui::EndGroup();
  // Must match the padding in beginChip, or the content would sit off centre in its background.
  const ImVec2 padding =
      chip.pill ? ImVec2(scaled(3), scaled(3)) : ImVec2(scaled(8), scaled(7));
  const ImVec2 inner = ImGui::GetItemRectMax();
  const ImVec2 max{inner.x + padding.x, inner.y + padding.y};
  // Moving the cursor does not by itself enlarge a group. The empty item at the padded corner
  // does, so the outer group covers the whole chip.
  ImGui::SetCursorScreenPos(max);
  ImGui::Dummy({0, 0});
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  ImGui::PopID();
  ImDrawList* list = ImGui::GetWindowDrawList();
  chip.splitter->SetCurrentChannel(list, 0);
  // ImGui limits the rounding to what the rectangle allows, so the large value gives a pill fully
  // round ends at any ordinary height.
  const float rounding = chip.pill ? scaled(100) : scaled(8);
  list->AddRectFilled(chip.start, max, colourU32({0, 0, 0, 0.68f}), rounding);
  list->AddRect(chip.start, max, colourU32({1, 1, 1, 0.14f}), rounding);
  chip.splitter->Merge(list);
  chipSizes[chip.id] = {max.x - chip.start.x, max.y - chip.start.y};
}

// A style without a case of its own keeps the current frame padding and fontRegular12. The label
// also serves as the ImGui id, so equal labels in one id scope need a PushID around them.
bool button(const char* label, int style, ImVec2 size) {
  ImFont* font = fontRegular12;
  ImVec2 padding = ImGui::GetStyle().FramePadding;
  // Counts the style colours pushed below, so that the single pop at the end balances whichever
  // branch ran. A new push must be added to it.
  int colours = 0;
  switch (style) {
    case Plain: font = fontRegular13, padding = {scaled(12), scaled(5)}; break;
    case Primary:
      font = fontStrong13, padding = {scaled(12), scaled(5)};
      if (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) {
        // Faded blue still reads as the button to press: a disabled one is plain grey.
        for (const ImGuiCol part : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
          ImGui::PushStyleColor(part, ImVec4(1, 1, 1, 0.1f));
        ImGui::PushStyleColor(ImGuiCol_Text, kDimText);
      } else {
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.04f, 0.52f, 1, 1));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.2f, 0.6f, 1, 1));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0.42f, 0.85f, 1));
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
      }
      // Both branches push four: three button colours and the text.
      colours = 4;
      break;
    case Danger:
      font = fontRegular13, padding = {scaled(12), scaled(5)};
      ImGui::PushStyleColor(ImGuiCol_Text, kRed);
      colours = 1;
      break;
    case Compact: font = fontRegular12, padding = {scaled(9), scaled(2)}; break;
    case Small: font = fontRegular11, padding = {scaled(6), scaled(1)}; break;
    case Link:
      font = fontRegular11, padding = {0, 0};
      // Transparent in all three states and without padding, so only the blue text shows and the
      // click area is the text itself.
      ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_Text, kBlue);
      colours = 4;
      break;
    default: break;
  }
  // The fade alone leaves a plain button's light text reading as live: disabled ones take the
  // dim text a disabled primary button has.
  if (style != Primary && style != Link && (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled)) {
    ImGui::PushStyleColor(ImGuiCol_Text, kDimText);
    // A disabled Danger button has now pushed two text colours, red and then dim. The later one
    // applies, and both are popped.
    ++colours;
  }
  // The font and padding must be in place before the button is submitted, since a size of zero is
  // fitted to the label with them. A null font leaves the current one in use.
  if (font) ImGui::PushFont(font);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
  const bool pressed = ImGui::Button(label, size);
  ImGui::PopStyleVar();
  if (font) ImGui::PopFont();
  ImGui::PopStyleColor(colours);
  return pressed;
}

bool iconButton(const char* label, int kind, int style) {
  // The leading spaces hold the room the icon is drawn into afterwards. They are part of the text
  // and so of the button's ImGui id.
  const std::string text = std::string("      ") + label;
  const bool pressed = button(text.c_str(), style);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // For a button 24 pixels high the icon is about 10 pixels wide and starts at scaled(12), the
  // left padding of Plain, Primary and Danger.
  const float d = 0.42f * (max.y - min.y);
  const ImVec4 colour = style == Primary ? ImVec4(1, 1, 1, 1) : kText;
  drawIcon(ImGui::GetWindowDrawList(), kind, {min.x + scaled(12) + d / 2, (min.y + max.y) / 2}, d,
           colourU32(colour));
  return pressed;
}

bool iconToolButton(const char* id, int kind, float size, const ImVec4& colour,
                    const char* tooltip) {
  // Adds scaled(3) of margin on each side of the icon, which the hover background and the click
  // area include.
  const float side = size + scaled(6);
  const bool pressed = ImGui::InvisibleButton(id, {side, side});
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin();
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (hovered)
    list->AddRectFilled(min, {min.x + side, min.y + side}, colourU32({1, 1, 1, 0.08f}),
                        scaled(5));
  const float centre = scaled(3) + size / 2;
  drawIcon(list, kind, {min.x + centre, min.y + centre}, size,
           colourU32(colour, hovered ? 1.0f : 0.9f));
  // The drawing above goes straight to the draw list and adds no item, so hoveredFor still sees
  // the button.
  if (tooltip && hoveredFor(kNormalHoverDelay)) ImGui::SetTooltip("%s", tooltip);
  return pressed;
}

void icon(int kind, float size, const ImVec4& colour) {
  // At least the height of a text line, so a small icon is centred on text that follows on the
  // same line.
  const float h = std::max(ImGui::GetFontSize(), size);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  drawIcon(ImGui::GetWindowDrawList(), kind, {at.x + size / 2, at.y + h / 2}, size,
           colourU32(colour));
  ImGui::Dummy({size, h});
}

// Draws only and takes no layout space; callers reserve that themselves. size and centre are in
// pixels, and a kind outside the range or a null list draws nothing.
void drawIcon(ImDrawList* list, int kind, ImVec2 centre, float size, ImU32 colour) {
  if (kind < 0 || kind >= kIconCount || !list) return;
  const float h = size / 2;
  // Strokes grow with the icon but never get thinner than a pixel: size 20 gives 1.8, and size 10
  // would give 0.9 and gets 1.
  const float t = std::max(1.0f, 0.09f * size);
  const Shape s{list, centre, h, t, colour};
  switch (kind) {
    case Play: s.filledPoly({{-0.55f, -0.75f}, {0.8f, 0}, {-0.55f, 0.75f}}, colour); break;
    case Pause:
      s.fill(-0.6f, -0.7f, -0.15f, 0.7f, t, colour);
      s.fill(0.15f, -0.7f, 0.6f, 0.7f, t, colour);
      break;
    case Stop: s.fill(-0.62f, -0.62f, 0.62f, 0.62f, t, colour); break;
    case Home:
      s.filledPoly({{-0.95f, -0.05f}, {0, -0.9f}, {0.95f, -0.05f}}, colour);
      s.fill(-0.62f, -0.1f, 0.62f, 0.85f, 0, colour);
      // The door is painted over the house in kBars, not cut out, so it looks like an opening only
      // on a background of that colour.
      s.fill(-0.18f, 0.3f, 0.18f, 0.86f, 0, colourU32(kBars));
      break;
    case Help:
      s.circle(0, 0, 0.92f, t);
      questionMark(s, size);
      break;
    case Settings:
      // The thick stroke covers radii 0.32 to 0.68. The teeth start at 0.62, inside the ring, so
      // no gap shows between them.
      s.circle(0, 0, 0.5f, 0.36f * h, 32);
      for (int i = 0; i < 8; ++i) {
        const float a = static_cast<float>(i) * kPi / 4 + kPi / 8;
        auto polar = [&](float r, float angle) {
          return ImVec2(r * std::cos(angle), r * std::sin(angle));
        };
        s.filledPoly({polar(0.62f, a - 0.26f), polar(0.95f, a - 0.19f), polar(0.95f, a + 0.19f),
                      polar(0.62f, a + 0.26f)},
                     colour);
      }
      break;
    case ChevronRight: s.poly({{-0.25f, -0.55f}, {0.3f, 0}, {-0.25f, 0.55f}}, false, 1.3f * t); break;
    case ChevronDown: s.poly({{-0.55f, -0.25f}, {0, 0.3f}, {0.55f, -0.25f}}, false, 1.3f * t); break;
    case ChevronUp: s.poly({{-0.55f, 0.25f}, {0, -0.3f}, {0.55f, 0.25f}}, false, 1.3f * t); break;
    case Document:
      s.rect(-0.55f, -0.8f, 0.55f, 0.8f, t, t);
      s.line(-0.3f, -0.3f, 0.3f, -0.3f, t);
      s.line(-0.3f, 0.05f, 0.3f, 0.05f, t);
      s.line(-0.3f, 0.4f, 0.15f, 0.4f, t);
      break;
    case Reveal:
      s.rect(-0.75f, -0.5f, 0.5f, 0.75f, t, t);
      s.line(-0.05f, 0.05f, 0.75f, -0.75f, t);
      s.poly({{0.25f, -0.8f}, {0.8f, -0.8f}, {0.8f, -0.25f}}, false, t);
      break;
    case Info:
      s.circle(0, 0, 0.92f, t);
      s.disc(0, -0.42f, 0.9f * t, colour);
      s.line(0, -0.12f, 0, 0.5f, 1.2f * t);
      break;
    case Close:
      s.line(-0.6f, -0.6f, 0.6f, 0.6f, 1.3f * t);
      s.line(0.6f, -0.6f, -0.6f, 0.6f, 1.3f * t);
      break;
    case Check: s.poly({{-0.65f, 0}, {-0.2f, 0.5f}, {0.7f, -0.55f}}, false, 1.5f * t); break;
    case Folder:
      s.poly({{-0.9f, 0.75f}, {-0.9f, -0.75f}, {-0.2f, -0.75f}, {-0.05f, -0.45f}, {0.9f, -0.45f},
              {0.9f, 0.75f}},
             true, t);
      break;
    case AddImage:
      imageShape(s);
      // Covers the picture's corner in the card's background colour so that the plus stands clear.
      // It has to come after the picture and before the plus.
      s.disc(0.85f, 0.7f, 0.42f * h, colourU32(kWindow));
      s.line(0.85f, 0.45f, 0.85f, 0.95f, 1.2f * t);
      s.line(0.6f, 0.7f, 1.1f, 0.7f, 1.2f * t);
      break;
    case Graph:
      s.line(-0.7f, 0.5f, -0.1f, -0.6f, t);
      s.line(-0.1f, -0.6f, 0.7f, 0.2f, t);
      s.line(-0.7f, 0.5f, 0.7f, 0.2f, 0.6f * t);
      s.disc(-0.7f, 0.5f, 0.2f * h, colour);
      s.disc(-0.1f, -0.6f, 0.2f * h, colour);
      s.disc(0.7f, 0.2f, 0.2f * h, colour);
      break;
    case Layers:
      for (float e : {-0.45f, -0.1f, 0.25f})
        s.poly({{0, e - 0.35f}, {0.85f, e}, {0, e + 0.35f}, {-0.85f, e}}, true, t);
      break;
    case Terminal:
      s.rect(-0.9f, -0.7f, 0.9f, 0.7f, 1.5f * t, t);
      s.poly({{-0.55f, -0.3f}, {-0.2f, 0}, {-0.55f, 0.3f}}, false, t);
      s.line(0, 0.35f, 0.5f, 0.35f, t);
      break;
    case Cube:
      s.poly({{0, -0.9f}, {0.8f, -0.45f}, {0.8f, 0.45f}, {0, 0.9f}, {-0.8f, 0.45f}, {-0.8f, -0.45f}},
             true, t);
      s.poly({{-0.8f, -0.45f}, {0, 0}, {0.8f, -0.45f}}, false, t);
      s.line(0, 0, 0, 0.9f, t);
      break;
    case Tray:
      s.poly({{-0.9f, 0.1f}, {-0.9f, 0.7f}, {0.9f, 0.7f}, {0.9f, 0.1f}, {0.55f, -0.6f},
              {-0.55f, -0.6f}},
             true, t);
      s.line(-0.9f, 0.1f, 0.9f, 0.1f, t);
      break;
    case Warning:
      s.poly({{0, -0.85f}, {0.9f, 0.75f}, {-0.9f, 0.75f}}, true, 1.2f * t);
      s.line(0, -0.3f, 0, 0.25f, 1.3f * t);
      s.disc(0, 0.5f, t, colour);
      break;
    case Image: imageShape(s); break;
    case Film:
      s.rect(-0.9f, -0.65f, 0.9f, 0.65f, t, t);
      for (int i = 0; i < 4; ++i) {
        // Hole centres at -0.65, -0.22, 0.21 and 0.64, with one row along the top edge and one
        // along the bottom.
        const float e = 0.43f * static_cast<float>(i) - 0.65f;
        s.fill(e - 0.08f, -0.55f, e + 0.08f, -0.4f, 0, colour);
        s.fill(e - 0.08f, 0.4f, e + 0.08f, 0.55f, 0, colour);
      }
      break;
    case Globe: {
      s.circle(0, 0, 0.9f, t);
      std::vector<ImVec2> ellipse;  // no ellipse primitive here: a closed polyline
      for (int i = 0; i < 24; ++i) {
        const float a = static_cast<float>(i) * 2 * kPi / 24;
        ellipse.push_back(s.at(0.4f * std::cos(a), 0.9f * std::sin(a)));
      }
      list->AddPolyline(ellipse.data(), 24, colour, ImDrawFlags_Closed, t);
      s.line(-0.9f, 0, 0.9f, 0, t);
      break;
    }
    case Frames:
      s.rect(-0.9f, -0.45f, 0.9f, 0.45f, t, t);
      for (int i = 0; i < 4; ++i) {
        const float x = 0.38f * static_cast<float>(i) - 0.65f;
        s.fill(x, -0.2f, x + 0.2f, 0.2f, 0, colour);
      }
      break;
    case Sparkle:
      star(s, -0.18f, 0.18f, 0.72f);
      star(s, 0.6f, -0.55f, 0.36f);
      break;
    case Camera:
      s.rect(-0.9f, -0.45f, 0.9f, 0.75f, 1.5f * t, t);
      s.fill(-0.35f, -0.75f, 0.3f, -0.45f, t, colour);
      s.circle(0, 0.15f, 0.32f, t);
      break;
    case RotateLeft: rotateArrow(s, 1); break;
    case RotateRight: rotateArrow(s, -1); break;
    case UpDown:
      // One factor flips both side and direction: -1 gives the left arrow, pointing up, and 1 the
      // right arrow, pointing down.
      for (float r : {-1.0f, 1.0f}) {
        s.line(0.38f * r, -0.8f * r, 0.38f * r, 0.82f * r, 1.2f * t);
        s.poly({{0.38f * r - 0.32f, 0.5f * r}, {0.38f * r, 0.85f * r}, {0.38f * r + 0.32f, 0.5f * r}},
               false, 1.2f * t);
      }
      break;
    default: break;
  }
}

// Gives the lit part of a bar as fractions of its width, repeating every 1.25 seconds. p runs from
// 0 to 1.4, so a piece 0.4 long enters at the left and leaves fully at the right. At 0.5 seconds p
// is 0.56 and the piece is 0.16 to 0.56; at 1.125 it is 1.26, cut to 0.86 to 1. The remainder is
// taken in double, so a long running time does not make the motion jerky.
Segment sweepSegment(double seconds) {
  const float p = 1.4f * static_cast<float>(std::fmod(seconds * 0.8, 1.0));
  return {std::max(p - 0.4f, 0.0f), std::min(p, 1.0f)};
}

// height is unscaled and multiplied by scale here. A negative fraction means the progress is
// unknown and shows the moving piece, zero shows the empty track, and values above 1 fill it.
void progressBar(float fraction, float height) {
  const float hb = height * scale;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy({width, hb});
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(min, {min.x + width, min.y + hb}, colourU32({1, 1, 1, 0.1f}), hb / 2);
  if (fraction >= 0) {
    const float f = std::min(fraction, 1.0f);
    if (f > 0)
      list->AddRectFilled(min, {min.x + f * width, min.y + hb}, colourU32(kBlue), hb / 2);
  } else {
    const Segment s = sweepSegment(ImGui::GetTime());
    if (s.to > s.from)
      list->AddRectFilled({min.x + s.from * width, min.y}, {min.x + s.to * width, min.y + hb},
                          colourU32(kBlue), hb / 2);
  }
}

void spinner(float r, const ImVec4& colour) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy({2 * r, 2 * r});
  const ImVec2 c{min.x + r, min.y + r};
  const float time = static_cast<float>(ImGui::GetTime());
  for (int i = 0; i < 8; ++i) {
    // Turns at 6 radians a second, about one turn in 1.05 seconds. Opacity rises from 0.25 at the
    // first spoke to 1 at the last, which leads the rotation, so the others trail behind it as a
    // fading tail.
    const float a = static_cast<float>(i) * kPi / 4 + 6 * time;
    const ImVec2 d{std::cos(a), std::sin(a)};
    ImGui::GetWindowDrawList()->AddLine(
        {c.x + 0.45f * r * d.x, c.y + 0.45f * r * d.y}, {c.x + r * d.x, c.y + r * d.y},
        colourU32(colour, 0.25f + 0.75f * static_cast<float>(i) / 7), std::max(1.0f, 0.22f * r));
  }
}

void stepBadge(int number, int state, const ImVec4& accent) {
  const float side = scaled(21);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy({side, side});
  const ImVec2 c{min.x + side / 2, min.y + side / 2};
  ImDrawList* list = ImGui::GetWindowDrawList();
  // A pale accent disc is the fallback for states other than Active, Done and Failed. Its number
  // is written in the accent, and an active one in white on the solid accent.
  ImVec4 fill{accent.x, accent.y, accent.z, 0.16f};
  if (state == Active) fill = accent;
  if (state == Done) fill = kGreen;
  if (state == Failed) fill = kRed;
  list->AddCircleFilled(c, scaled(10.5f), colourU32(fill), 32);
  if (state == Done) {
    drawIcon(list, Check, c, scaled(10), colourU32({1, 1, 1, 1}));
  } else if (state == Failed) {
    drawIcon(list, Close, c, scaled(8), colourU32({1, 1, 1, 1}));
  } else if (fontStrong12) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    // The huge width limit and zero wrap width mean the number is measured as a single line, which
    // is then centred on the disc.
    const ImVec2 size = fontStrong12->CalcTextSizeA(fontStrong12->FontSize, 1e9f, 0, text);
    list->AddText(fontStrong12, fontStrong12->FontSize, {c.x - size.x / 2, c.y - size.y / 2},
                  colourU32(state == Active ? ImVec4(1, 1, 1, 1) : accent), text);
  }
}

void smallText(const char* text, const ImVec4& colour) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {scaled(8), scaled(4)});
  if (fontStrong10) ImGui::PushFont(fontStrong10);
  // Passing the text through "%s" keeps any percent sign in it from being read as a format.
  ImGui::TextColored(colour, "%s", text);
  if (fontStrong10) ImGui::PopFont();
  ImGui::PopStyleVar();
}

void noticeText(const std::string& text, const ImVec4& colour, bool withIcon) {
  if (fontRegular11) ImGui::PushFont(fontRegular11);
  if (withIcon) {
    // Measured after the notice font is pushed, so the icon is centred on the first line of the
    // notice.
    const float w = scaled(10), h = std::max(ImGui::GetFontSize(), scaled(10));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy({w, h});
    drawIcon(ImGui::GetWindowDrawList(), Warning, {min.x + w / 2, min.y + h / 2}, scaled(10),
             colourU32(colour));
    ImGui::SameLine(0, scaled(4));
  }
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Zero wraps at the right edge of the window's work area, which beginCard narrows, so a notice
  // in a card stays within its padding. Wrapped lines start under the text, not under the icon.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  if (fontRegular11) ImGui::PopFont();
}

}  // namespace vesk::ui
