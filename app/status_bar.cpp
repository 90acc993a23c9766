// The status bar along the bottom and the console above it.
#include "app/app.h"

#include "core/app_folders.h"
#include "core/child_process.h"
#include "core/text.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <ctime>

namespace vesk {
namespace {

// The font pointers can be null, so everything that reads FontSize goes through this fallback to
// ImGui's current font.
ImFont* orDefault(ImFont* font) { return font ? font : ImGui::GetFont(); }

// Indexed by a log line's level, which console() clamps to 0..3 first, so a level of 7 draws in
// the last colour.
const ImVec4 kLevelColours[4] = {ui::kText, ui::kGreen, ui::kOrange, ui::kRed};

}  // namespace

// The first match wins: running frame preparation, then a running sparse stage, then the engine's
// state. Finished stages are considered only when the engine is idle, so an old result does not
// hide a run in progress.
std::string App::statusText() const {
  if (projectOpen()) {
    const StageStatus frames = pipeline->status(Stage::Frames);
    const StageStatus sparse = pipeline->status(Stage::Sparse);
    if (frames.state == StageState::Running)
      return stageLine("Preparing frames", frames.text, frames.progress);
    if (sparse.state == StageState::Running)
      return stageLine("Sparse reconstruction", sparse.text, sparse.progress);
  }
  using State = TrainStatus::State;
  const TrainStatus train = engine ? engine->status() : TrainStatus();
  switch (train.state) {
    case State::Training:
    case State::Paused: {
      std::string line = "Training · iteration " + std::to_string(train.step) + " of " +
                         std::to_string(train.totalSteps);
      // The test avoids dividing by zero. 100LL widens the product before the integer division,
      // which truncates: step 1999 of 30000 gives 199900 / 30000, shown as 6%.
      if (train.totalSteps > 0)
        line += " · " + std::to_string(train.step * 100LL / train.totalSteps) + "%";
      return line;
    }
    case State::Idle:
      if (projectOpen()) {
        const StageStatus frames = pipeline->status(Stage::Frames);
        const StageStatus sparse = pipeline->status(Stage::Sparse);
        // Sparse is tested before frames because it is the later stage; with both done, the line
        // reports the sparse result.
        if (sparse.state == StageState::Done) return "Sparse reconstruction · " + sparse.text;
        if (frames.state == StageState::Done) return "Frames ready · " + frames.text;
      }
      return "Ready";
    default: return train.text;
  }
}

// Positions are worked out from the window's bottom edge in screen coordinates, not from the
// current cursor. The left side is spinner and text, the right side is laid out backwards from the
// window's right edge, and the cursor is left at the bottom.
void App::statusBar() {
  using ui::scaled;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float x0 = ImGui::GetWindowPos().x, W = ImGui::GetWindowWidth();
  const float bar = scaled(24);
  const float y0 = ImGui::GetWindowPos().y + ImGui::GetWindowHeight() - bar;
  list->AddRectFilled({x0, y0}, {x0 + W, y0 + bar}, ui::colourU32(ui::kBars));
  list->AddLine({x0, y0}, {x0 + W, y0}, ui::colourU32({0, 0, 0, 0.5f}), 1);
  float x = x0 + scaled(12);
  // Top of a 12-unit band centred in the bar. The spinner, of radius 6, fills it and the text is
  // centred in it, so both share one middle line.
  const float bandY = y0 + (bar - scaled(12)) / 2;
  if (isBusy()) {
    ImGui::SetCursorScreenPos({x, y0 + (bar - scaled(12)) / 2});
    ui::spinner(scaled(6), ui::kDimText);
    x += scaled(12) + scaled(8);
  }
  ImFont* textFont = orDefault(ui::fontRegular12);
  const std::string text = statusText();
  list->AddText(textFont, textFont->FontSize,
                {x, bandY + (scaled(12) - textFont->FontSize) / 2}, ui::colourU32(ui::kDimText),
                text.c_str());

  const double now = ImGui::GetTime();
  // This runs every frame, so the memory figures are sampled at most once every two seconds and
  // kept in memory between samples.
  if (now - memory.refreshed >= 2.0) {
    memory.refreshed = now;
    memory.own = processMemoryUse();
    memory.children.clear();
    // The total restarts from this process's own use at each sample; without that the children's
    // bytes would pile up from one sample to the next.
    memory.ram = memory.own;
    for (const auto& [name, bytes] : childProcessMemoryUse()) {
      memory.children.emplace_back(name, bytes);
      memory.ram += bytes;
    }
    // Cleared before the query so that without a Vulkan context the budget stays 0, which drops
    // the GPU part of the line and its warning.
    memory.gpuUsed = memory.gpuBudget = 0;
    if (vulkan) vulkan->memoryBudget(memory.gpuUsed, memory.gpuBudget);
  }
  const std::uint64_t installed = totalPhysicalMemory();
  // Two thirds in whole numbers: with 24 GB installed the warning starts above 16 GB. An installed
  // size of 0 gives no warning.
  const bool ramShort = installed > 0 && memory.ram * 3 > installed * 2;
  const bool gpuShort = memory.gpuBudget > 0 && memory.gpuUsed > 0.9 * memory.gpuBudget;
  std::string line = "RAM: " + formatByteSize(memory.ram);
  if (memory.gpuBudget > 0)
    line += "  ·  GPU: " + formatByteSize(memory.gpuUsed) + " of " + formatByteSize(memory.gpuBudget);
  line += "  ·  1.3.2";
  ImFont* mono = orDefault(ui::fontMono11);
  const ImVec2 lineSize = mono->CalcTextSizeA(mono->FontSize, 1e9f, 0, line.c_str());
  // The text ends 64 units from the right edge and the icons start at 56, which leaves a gap of 8.
  // Its left edge moves with the measured width.
  const float lineX = x0 + W - scaled(12 + 14 + 14 + 24) - lineSize.x;
  ImGui::SetCursorScreenPos({lineX, y0 + (bar - lineSize.y) / 2});
  ImGui::PushFont(mono);
  ImGui::TextColored(ramShort || gpuShort ? ui::kOrange : ui::kDimText, "%s", line.c_str());
  ImGui::PopFont();
  if (ui::hoveredFor(ui::kNormalHoverDelay)) {
    std::string tip = ramShort ? "Using " + formatByteSize(memory.ram) + " of " +
                                     formatByteSize(installed) +
                                     " — past this the system pages to disk and work slows sharply"
                               : "Memory in use, of " + formatByteSize(installed) + " installed";
    // Without children the total equals the process's own use, so the breakdown would add nothing.
    if (!memory.children.empty()) {
      tip += ": Quillane " + formatByteSize(memory.own);
      for (const auto& [name, bytes] : memory.children) tip += ", " + name + " " + formatByteSize(bytes);
    }
    // Passing the text through "%s" keeps a percent sign in a process name from being read as a
    // format.
    ImGui::SetTooltip("%s", tip.c_str());
  }
  const float iconsY = y0 + (bar - scaled(20)) / 2;
  ImGui::SetCursorScreenPos({x0 + W - scaled(56), iconsY + (scaled(20) - scaled(13 + 6)) / 2});
  if (ui::iconToolButton("##prefs", ui::Settings, scaled(13), ui::kDimText,
                         "Preferences: COLMAP, ffmpeg and GPU"))
    preferencesOpen = true;
  ImGui::SameLine(0, scaled(4));
  // Keeps the x that SameLine chose and changes only y, since this icon is one unit larger than
  // the first and needs its own centring.
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, iconsY + (scaled(20) - scaled(14 + 6)) / 2});
  if (ui::iconToolButton("##help", ui::Help, scaled(14), ui::kHelpYellow,
                         "About Quillane, tips and credits"))
    helpOpen = true;
  ImGui::SetCursorScreenPos({x0, y0 + bar});
}

// Draws a fixed header and a scrolling child with the log. Every line's height is added up so the
// scroll range is right, but text is drawn only for lines in view; heights are cached by sequence
// number because measuring wrapped text is the costly part.
void App::console() {
  using ui::scaled;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::GetContentRegionAvail();
  const float x0 = origin.x, y0 = origin.y, W = size.x;
  list->AddRectFilled(origin, {x0 + W, y0 + size.y}, ui::colourU32(ui::kWindow));
  const float header = scaled(26);
  ImGui::SetCursorScreenPos({x0 + scaled(10), y0 + header / 2 - (scaled(9) + scaled(6)) / 2});
  if (ui::iconToolButton("##hideconsole", ui::ChevronDown, scaled(9), ui::kDimText,
                         "Hide the console"))
    consoleShown = false;
  ImFont* label = orDefault(ui::fontStrong10);
  list->AddText(label, label->FontSize, {x0 + scaled(31), y0 + header / 2 - label->FontSize / 2},
                ui::colourU32(ui::kDimText), "CONSOLE");
  ImFont* linkFont = orDefault(ui::fontRegular11);
  // The header's right side is placed from the edge inwards: Clear is measured first, and Follow
  // is then set to the left of it.
  const float clearW = linkFont->CalcTextSizeA(linkFont->FontSize, 1e9f, 0, "Clear").x;
  const float clearX = x0 + W - scaled(16) - clearW;
  ImGui::SetCursorScreenPos({clearX, y0 + header / 2 - linkFont->FontSize / 2});
  // Handled before recentLines() is read below, so a click already shows in this frame's list.
  if (ui::button("Clear", ui::Link)) log.clear();
  // Pushed before the checkbox is measured as well as drawn. Its box is the font size plus twice
  // this padding, so a 13-pixel font at scale 1 gives 17.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {scaled(2), scaled(2)});
  ImFont* followFont = ImGui::GetFont();
  const float box = followFont->FontSize + 2 * scaled(2);
  const float followW = box + ImGui::GetStyle().ItemInnerSpacing.x +
                        followFont->CalcTextSizeA(followFont->FontSize, 1e9f, 0, "Follow").x;
  ImGui::SetCursorScreenPos({clearX - scaled(16) - followW, y0 + header / 2 - box / 2});
  ImGui::Checkbox("Follow", &consoleFollow);
  ImGui::PopStyleVar();
  list->AddLine({x0, y0 + header}, {x0 + W, y0 + header}, IM_COL32(255, 255, 255, 20), 1);

  ImGui::SetCursorScreenPos({x0, y0 + header + 1});
  // BeginChild reads the padding, so it is pushed before and popped straight after. The flag is
  // needed because a child without a border otherwise ignores it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {scaled(12), scaled(6)});
  // ImGui takes a child height of zero or below as relative to the space left, so a very short
  // console is held at 1 pixel.
  ImGui::BeginChild("##lines", {W, std::max(1.0f, size.y - header - 1)}, false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  const std::vector<LogLine> lines = log.recentLines();
  ImFont* mono = orDefault(ui::fontMono11);
  ImFont* timeFont = orDefault(ui::fontMono10);
  const float timeColumn =
      timeFont->CalcTextSizeA(timeFont->FontSize, 1e9f, 0, "00:00:00").x + scaled(8);
  const float wrap = std::max(80.0f, ImGui::GetContentRegionAvail().x - timeColumn);
  // Heights are measured in the console's font: a new text size measures every line again.
  if (std::abs(wrap - consoleWrapWidth) > 0.5f || mono->FontSize != consoleFontSize ||
      consoleHeights.size() > 2 * lines.size() + 64) {
    // Heights of lines that have left the log stay in the map until it outgrows the limit: with
    // 1000 lines it is emptied once it holds more than 2064.
    consoleHeights.clear();
    consoleWrapWidth = wrap;
    consoleFontSize = mono->FontSize;
  }
  const float scroll = ImGui::GetScrollY();
  const float viewHeight = ImGui::GetWindowHeight();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float firstY = ImGui::GetCursorPosY();
  float y = firstY;
  ImDrawList* lineList = ImGui::GetWindowDrawList();
  for (const LogLine& line : lines) {
    auto cached = consoleHeights.find(line.sequence);
    float height;
    if (cached != consoleHeights.end()) {
      height = cached->second;
    } else {
      height = std::max(mono->CalcTextSizeA(mono->FontSize, 1e9f, wrap, line.text.c_str()).y,
                        mono->FontSize);
      consoleHeights.emplace(line.sequence, height);
    }
    // Both sides are in content coordinates. With scroll 100 and a view of 200, a 12-pixel line at
    // 90 reaches 102 and is drawn; one at 80 ends at 92 and is skipped.
    if (scroll <= y + height && scroll + viewHeight >= y) {
      // start already includes the scroll offset, so only the distance from the first line is
      // added.
      const float screenY = start.y + (y - firstY);
      char stamp[16] = "";
      const std::time_t when = static_cast<std::time_t>(line.time);
      std::tm local{};
      // If the conversion fails the stamp stays empty and the message is still drawn.
      if (localtime_r(&when, &local)) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
      // The difference in ascent puts the smaller time font on the message's baseline.
      lineList->AddText(timeFont, timeFont->FontSize,
                        {start.x, screenY + (mono->Ascent - timeFont->Ascent)},
                        ui::colourU32(ui::kDimText), stamp);
      lineList->AddText(mono, mono->FontSize, {start.x + timeColumn, screenY},
                        ui::colourU32(kLevelColours[std::clamp(line.level, 0, 3)]),
                        line.text.c_str(), nullptr, wrap);
    }
    y += height + 1;
  }
  // Text added through the draw list does not extend the child's content, so the cursor is moved
  // past the last line and an empty item is submitted there to set the scroll range.
  ImGui::SetCursorPosY(y);
  ImGui::Dummy({0, 0});
  const std::uint64_t newest = lines.empty() ? 0 : lines.back().sequence;
  // The scroll range grows a frame after the lines do: follow for that frame too. Lines that
  // grew taller (a larger text size, a narrower console) move the last one down as a new line
  // does.
  if (consoleFollow && (newest != consoleLastSeq || std::abs(y - consoleContentHeight) > 0.5f))
    consoleFollowFrames = 2;
  consoleContentHeight = y;
  if (consoleFollow && consoleFollowFrames > 0) {
    // Scrolls to the empty item just submitted, aligned to the bottom of the view. Once the frame
    // count runs out nothing pulls the view down, so the user can scroll up until lines arrive or
    // change height.
    ImGui::SetScrollHereY(1.0f);
    --consoleFollowFrames;
  }
  consoleLastSeq = newest;
  ImGui::EndChild();
}

}  // namespace vesk
