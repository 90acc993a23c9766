#pragma once

// A Dear ImGui context with the interface's fonts built and no window: enough to lay out and
// draw, so the kit's functions run as they do in the program.
#include "ui/fonts.h"

#include <imgui.h>

namespace vesk::ui {

struct HeadlessImGui {
  explicit HeadlessImGui(ImVec2 display = {800, 600}) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60;
    loadFonts(1.0f);
    buildAtlas();
  }
  ~HeadlessImGui() { ImGui::DestroyContext(); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;
  static void buildAtlas() {
    unsigned char* pixels;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
};

}  // namespace vesk::ui
