// The colour grading of the open project: the viewer's look kept in step with it, its controls,
// and "Write to scene files", which bakes the look into the exports on a thread of its own.
#include "app/colour_grading.h"

#include "app/app.h"
#include "app/sidebar_helpers.h"
#include "core/project_paths.h"
#include "files/look_files.h"
#include "pipeline/engine.h"
#include "pipeline/look_bake.h"
#include "ui/fonts.h"
#include "ui/setting_rows.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

namespace vesk {
namespace {

// A raw tick count, meant for comparing and not for display. A file that is missing or cannot be
// read gives 0, so its appearing later counts as a change.
std::int64_t fileTime(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  return error ? 0 : static_cast<std::int64_t>(time.time_since_epoch().count());
}

bool isSet(double value) { return !(value == 0); }  // NaN is set

// Begins with a space because it is appended directly to each slider's help sentence.
const char* kHelpSuffix =
    " Shown in the viewport now; baked into exports from the next run, or with Write to scene "
    "files — scene.ply, scene.splat and scene.glb.";

}  // namespace

// The sign is always written: 0.5 reads "+0.50 EV" and -1.25 reads "-1.25 EV". Only an exact zero
// gets the short form, so 0.001 shows as "+0.00 EV".
std::string exposureText(float value) {
  if (value == 0) return "0 EV";
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f EV", static_cast<double>(value));
  return text;
}

std::string saturationText(float value) {
  if (value <= -100) return "black & white";
  return signedAmountText(value);
}

// Tests the same six settings that the Reset button clears, so the button goes grey once it has
// done its work.
bool gradingIsSet(const TrainingSettings& s) {
  return isSet(s.sceneExposure) || isSet(s.sceneTemperature) || isSet(s.sceneTint) ||
         isSet(s.sceneContrast) || isSet(s.sceneSaturation) || !s.sceneMatchPhoto.empty();
}

// Compares the nine factors and three offsets with a tolerance of 0.00001 each. The negated test
// makes a NaN count as a difference, where a plain "greater than" would let it pass.
bool looksMatch(const gs::SceneLook& a, const gs::SceneLook& b) {
  for (std::size_t i = 0; i < 9; ++i)
    if (!(std::fabs(a.m[i] - b.m[i]) < 1e-5f)) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (!(std::fabs(a.o[i] - b.o[i]) < 1e-5f)) return false;
  return true;
}

// Labels and values run in parallel, and an empty value stands for the average. If "b.jpg" is
// matched but looks exist only for "a.jpg" and "c.jpg", the list is the average, "b.jpg (not in
// this run)", "a.jpg", "c.jpg", with index 1 selected. Keeping the absent photo in the list lets
// the current setting be shown rather than silently replaced.
PhotoChoices photoChoices(const std::string& matched,
                          const std::map<std::string, gs::SceneLook>& photoLooks) {
  PhotoChoices choices;
  choices.labels.push_back("Average of the photos");
  choices.values.emplace_back();
  if (!matched.empty() && !photoLooks.count(matched)) {
    choices.labels.push_back(matched + " (not in this run)");
    choices.values.push_back(matched);
  }
  for (const auto& entry : photoLooks) {
    choices.labels.push_back(entry.first);
    choices.values.push_back(entry.first);
  }
  for (std::size_t i = 0; i < choices.values.size(); ++i)
    if (choices.values[i] == matched) choices.selected = static_cast<int>(i);
  return choices;
}

// Keeps one cached result and looks at the disk at most once a second for the same folder, as it
// is called on each draw. The reference returned is to that shared cache, so a later call can
// change what it holds.
const SceneLooks& sceneLooks(const Project& project, double now) {
  static SceneLooks looks;
  if (project.folder == looks.folder && now - looks.checkedAt <= 1.0) return looks;
  const std::string exposure = exposureJsonPath(project.folder), look = lookJsonPath(project.folder);
  // The times are taken before the files are read. If a file is rewritten in between, the older
  // time is what gets stored, and the next check reads it again.
  const std::int64_t exposureTime = fileTime(exposure), lookTime = fileTime(look);
  // Times alone cannot tell projects apart: two folders without the file both give 0. A change of
  // folder therefore forces both reads.
  const bool otherProject = project.folder != looks.folder;
  if (otherProject || exposureTime != looks.exposureTime) looks.photoLooks = readLooks(exposure);
  if (otherProject || lookTime != looks.lookTime) looks.baked = readLookJson(look);
  looks.folder = project.folder;
  looks.exposureTime = exposureTime;
  looks.lookTime = lookTime;
  looks.checkedAt = now;
  return looks;
}

// Must be called even when the controls are hidden: the part before the test of show closes the
// drawer on a change of project, joins a finished bake and keeps the viewer's look current. The
// rest draws the controls and, when needed, the write button.
void App::colourGrading(Project& project, bool& changed, bool show) {
  using ui::scaled;
  if (project.folder != gradingFolder) {
    gradingFolder = project.folder;
    gradingOpen = false;
  }
  // Joined only after the flag has dropped, which is the thread's last step, so the window does
  // not wait for a bake in progress.
  if (bakeThread.joinable() && !bakeRunning.load()) bakeThread.join();
  const SceneLooks& looks = sceneLooks(project, ImGui::GetTime());
  const gs::SceneLook look = gs::lookFromGrading(project.training, looks.photoLooks);
  // Sent once at first and then when it differs from the last one sent. This comparison has no
  // tolerance, unlike looksMatch, so even a tiny slider step reaches the viewer.
  if (engine && (!lookSent || !(look == sentLook))) {
    engine->setViewLook(look);
    sentLook = look;
    lookSent = true;
  }
  if (!show) return;

  // The sliders write straight into the project's settings. look was worked out above, so an edit
  // made below is not part of it until the next call.
  TrainingSettings& t = project.training;
  ImGui::PushID("##grading");
  if (drawerHeader(gradingOpen, "Colour Grading")) {
    const std::string suffix = kHelpSuffix;
    ui::doubleSlider(changed, "Exposure", "Brighten or darken the whole scene, in stops." + suffix,
                     nullptr, t.sceneExposure, -2, 2, 0.05f, exposureText);
    ui::doubleSlider(changed, "Temperature",
                     "Make the whole scene warmer (more yellow) or cooler (more blue), keeping its "
                     "brightness." + suffix,
                     nullptr, t.sceneTemperature, -100, 100, 1,
                     [](float v) { return signedAmountText(v, "warmer", "cooler"); });
    ui::doubleSlider(changed, "Tint",
                     "Shift the whole scene toward magenta or green, keeping its brightness." + suffix,
                     nullptr, t.sceneTint, -100, 100, 1,
                     [](float v) { return signedAmountText(v, "magenta", "green"); });
    ui::doubleSlider(changed, "Contrast",
                     "Spread the scene's tones away from mid-grey, or draw them in: up to twice the "
                     "contrast, or half. Evenly, not as a curve, so strong settings clip the "
                     "brightest and darkest parts sooner." + suffix,
                     nullptr, t.sceneContrast, -100, 100, 1,
                     [](float v) { return signedAmountText(v); });
    ui::doubleSlider(changed, "Saturation",
                     "Make colours stronger, up to twice as strong, or weaker, down to black and "
                     "white, keeping each colour's brightness. Black and white baked into the "
                     "files cannot be undone there; a new run writes them in colour again." + suffix,
                     nullptr, t.sceneSaturation, -100, 100, 1, saturationText);
    if (!looks.photoLooks.empty()) {
      const PhotoChoices choices = photoChoices(t.sceneMatchPhoto, looks.photoLooks);
      int selected = choices.selected;
      // The index is checked before it is used, and picking the photo already in use does not mark
      // the project as changed.
      if (ui::choiceSetting("Colour",
                            "Give the scene the exposure and colour of one photo, as exposure "
                            "compensation learned it, instead of the photos' average.",
                            selected, choices.labels, {}) &&
          selected >= 0 && selected < static_cast<int>(choices.values.size()) &&
          choices.values[static_cast<std::size_t>(selected)] != t.sceneMatchPhoto) {
        t.sceneMatchPhoto = choices.values[static_cast<std::size_t>(selected)];
        changed = true;
      }
    } else {
      ui::noticeText("Matching one photo's colour needs a run with Exposure compensation on.",
                     ui::kDimText, false);
    }
    ImGui::BeginDisabled(!gradingIsSet(t));
    if (ui::button("Reset", ui::Small)) {
      t.sceneExposure = t.sceneTemperature = t.sceneTint = t.sceneContrast = t.sceneSaturation = 0;
      t.sceneMatchPhoto.clear();
      changed = true;
    }
    ImGui::EndDisabled();
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("Back to the look the scene trained at");
  }
  ImGui::PopID();

  const bool running = bakeRunning.load();
  // The section goes away when the look equals the one read from the project's look file, but
  // stays during a bake so its spinner can show. As that file is checked once a second, it may
  // linger briefly after the file is written.
  if (!running && looksMatch(look, looks.baked)) return;
  ImGui::Spacing();
  // Not while anything may write the scene files: a run, a batch, a mesh export or a bake.
  ImGui::BeginDisabled(isBusy());
  const bool write = ui::button("Write to scene files", ui::Compact);
  ImGui::EndDisabled();
  if (ui::hoveredFor(ui::kNormalHoverDelay))
    ImGui::SetTooltip(
        "Bake this colour grading into scene.ply and scene.splat now, and into scene.glb's "
        "texture if there is a textured mesh. The collider has no colour to change.");
  if (running) {
    ImGui::SameLine(0, scaled(6));
    ui::spinner(scaled(5), ui::kDimText);
  }
  ImGui::PushFont(ui::fontRegular11 ? ui::fontRegular11 : ImGui::GetFont());
  ImGui::PushStyleColor(ImGuiCol_Text, ui::kDimText);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted("The exported files still have the previous look.");
  ImGui::TextUnformatted(isRegularFile(sceneGlbPath(project.folder))
                             ? "Updates scene.ply and scene.splat, and scene.glb's texture."
                             : "Updates scene.ply and scene.splat. A textured mesh, once "
                               "exported, is updated too.");
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (write && !running) startLookBake(project.folder, look);
}

// The exchange both tests and claims the flag in one step, so a second call during a bake returns
// without doing anything.
void App::startLookBake(const std::string& folder, const gs::SceneLook& look) {
  if (bakeRunning.exchange(true)) return;
  // Filled in on the calling thread, so the bake thread does not read shownKey while the window
  // may be changing it.
  LookBakeRequest request{folder, look, shownKey};
  // Assigning to a std::thread that is still joinable terminates the program, so the old one must
  // be joined first.
  if (bakeThread.joinable()) bakeThread.join();  // the previous bake, already finished
  // The thread keeps this plain pointer as well as the App's own, so both objects must outlive it;
  // joining bakeThread before they go ensures that.
  Engine* viewer = engine.get();
  try {
    bakeThread = std::thread([this, viewer, request = std::move(request)] {
      bakeLook(request, log, [viewer](const std::string& path) {
        if (viewer) viewer->showSplatFile(path);
      });
      bakeRunning.exchange(false);
    });
  } catch (const std::exception& error) {
    // Starting a thread can throw. The flag has to be given back here, or each later bake would be
    // turned away as if one were still running.
    bakeRunning.exchange(false);
    log.add(3, std::string("Could not write the colour grading: ") + error.what());
  }
}

}  // namespace vesk
