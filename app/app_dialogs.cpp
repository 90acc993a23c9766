// The dialogs, drawn above everything once per frame: the error popup and the confirmations.
#include "app/app.h"

#include "app/sheets.h"
#include "core/text.h"
#include "pipeline/pipeline.h"
#include "platform/environment.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <exception>

namespace vesk {
namespace {

using sheets::paragraph;

void heading(const std::string& text) {
  if (ui::fontStrong13) ImGui::PushFont(ui::fontStrong13);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  if (ui::fontStrong13) ImGui::PopFont();
}

bool beginConfirmation(const char* title) {
  using ui::scaled;
  ImGui::SetNextWindowSizeConstraints({scaled(420), 0}, {scaled(460), 1e9f});
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  return ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize);
}

}  // namespace

std::string App::defaultFolder() const {
  if (!preferences.lastDirectory.empty()) return preferences.lastDirectory;
  // The Linux user's own folder stands where the Windows profile folder would.
  if (const auto home = environmentValue("HOME"); home && !home->empty()) return *home;
  return ".";
}

void App::errorPopup() {
  using ui::scaled;
  // Opening a popup closes every popup open at its level and above: opened at the root under an
  // open sheet, the message closed the sheet, which reopened and closed the message in turn. So
  // it opens at the innermost level, inside the modal it covers; its id depends on the window it
  // is opened in, so it is looked for only at that level.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const int level = g.BeginPopupStack.Size;
  // A popup that closed itself in this frame hosts nothing: the level below opens it next frame.
  if (level > 0 && (g.OpenPopupStack.Size < level ||
                    g.OpenPopupStack[level - 1].PopupId != g.BeginPopupStack[level - 1].PopupId))
    return;
  const ImGuiID id = ImGui::GetID("###error");
  if (g.OpenPopupStack.Size > level && g.OpenPopupStack[level].PopupId != id) {
    // Above this level: a modal, which shows it itself, or a menu, which gives way to it.
    const ImGuiWindow* above = g.OpenPopupStack[level].Window;
    if (g.OpenPopupStack.Size > level + 1 || !above || (above->Flags & ImGuiWindowFlags_Modal))
      return;
  }
  // The id stays the same while the title changes.
  const std::string title =
      (errorTitle.empty() ? std::string("Something went wrong") : errorTitle) + "###error";
  if (!errorMessage.empty() && !ImGui::IsPopupOpen(id, ImGuiPopupFlags_None))
    ImGui::OpenPopup(title.c_str());
  ImGui::SetNextWindowSizeConstraints({scaled(360), 0}, {scaled(520), 1e9f});
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  if (!ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  paragraph(errorMessage);
  ImGui::Spacing();
  if (ui::button("OK", ui::Primary, {scaled(90), 0}) || keyPressed(GLFW_KEY_ENTER) ||
      keyPressed(GLFW_KEY_KP_ENTER)) {
    errorMessage.clear();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void App::dialogs() {
  errorPopup();

  const char* replaceTitle = "Replace the reconstruction in this project?";
  if (replaceConfirmRequested) {
    ImGui::OpenPopup(replaceTitle);
    replaceConfirmRequested = false;
  }
  if (beginConfirmation(replaceTitle)) {
    std::string what = "a solved reconstruction";
    if (projectOpen()) {
      const std::string text = pipeline->status(Stage::Sparse).text;
      if (!text.empty()) what = text;
    }
    paragraph("This project already has " + what +
              ". Run All extracts the frames and solves the cameras again from scratch, "
              "replacing it.\n\nTrain Only keeps it and goes straight to training.");
    ImGui::Spacing();
    if (ui::button("Replace and Run All", ui::Danger)) {
      runAll();
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ui::button("Train Only", ui::Primary)) {
      if (pipeline) pipeline->run(Stage::Train, Stage::Train);
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ui::button("Cancel", ui::Plain)) ImGui::CloseCurrentPopup();
    errorPopup();
    ImGui::EndPopup();
  }

  const char* alreadyTitle = "Already a project";
  if (alreadyProjectRequested) {
    ImGui::OpenPopup(alreadyTitle);
    alreadyProjectRequested = false;
  }
  if (beginConfirmation(alreadyTitle)) {
    heading("“" + fileNameOf(alreadyProjectPath) + "” is already a Quillane project");
    paragraph(
        "It has a project.json, so it can be opened directly — keeping its settings and any "
        "splat it has already produced.\n\nImporting it instead builds a second project beside "
        "it that uses the same reconstruction. The original is left untouched, but the new "
        "project starts empty apart from the cameras.");
    ImGui::Spacing();
    if (ui::button("Open Project", ui::Primary)) {
      openProjectFolder(alreadyProjectPath);
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ui::button("Import a Copy", ui::Plain)) {
      try {
        openProject(importReconstruction(alreadyProjectPath));
      } catch (const std::exception& e) {
        showError(e.what(), "Couldn't import the reconstruction");
      }
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ui::button("Cancel", ui::Plain)) ImGui::CloseCurrentPopup();
    errorPopup();
    ImGui::EndPopup();
  }
  helpWindow();
  cliWindow();
  assistantsWindow();
  preferencesWindow();
  batchChooser();
  batchEditor();
}

}  // namespace vesk
