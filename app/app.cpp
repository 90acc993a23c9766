/*
 * Holds App's small decisions: whether work is running, which stages a full run covers, how large
 * the interface is drawn. The constructor loads the preferences first, because both tool lookups
 * start from paths stored in them. isBusy is the shared gate: hasSolvedModel asks it before
 * reading any files, while runAll checks only that a project is open. The free functions after the
 * members do the arithmetic and wording for sizes, scales, durations and progress.
 */
#include "app/app.h"

#include "app/frame_gallery.h"
#include "app/presentation.h"
#include "app/viewport.h"
#include "core/project_paths.h"
#include "core/tool_discovery.h"
#include "files/colmap_model.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "platform/folder_opener.h"
#include "ui/interface_renderer.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vesk {

App::App() {
  preferences = Preferences::load();
  colmapExecutable = findColmap(preferences.colmapPath).executable;
  ffmpegExecutable = findFfmpeg(preferences.ffmpegPath).executable;
}

App::~App() { shutdown(); }

bool App::isBusy() const {
  // A look bake rewrites scene.ply and scene.splat: training must not write them meanwhile.
  return (pipeline && pipeline->isRunning()) || (engine && engine->isBusy()) ||
         batch.running.load() || bakeRunning.load();
}

bool App::projectOpen() const { return pipeline && pipeline->hasProject(); }

void App::showError(const std::string& message, const std::string& title) {
  errorMessage = message;
  errorTitle = title;
  log.add(3, message);
}

void App::runAll() {
  if (!projectOpen()) return;
  const Project project = pipeline->project();
  // An external dataset takes the place of what the stages before Train would make, so Train runs
  // alone.
  if (!project.externalDataset.empty())
    pipeline->run(Stage::Train, Stage::Train);
  else
    pipeline->run(Stage::Frames, Stage::Train);
}

bool App::hasSolvedModel(const Project& project) const {
  // False can also mean that work is running: the model is not read while a stage may be rewriting
  // it.
  if (isBusy()) return false;
  try {
    return !gs::colmap::findModel(project.datasetReady()).empty();
  } catch (const std::exception&) {
    return false;
  }
}

float App::interfaceScale() const {
  float content = 1.0f;
  if (window) {
    float y = 1.0f;
    glfwGetWindowContentScale(window, &content, &y);
  }
  // Clamped here too, since a stored text size need not have passed textSizeStep. With uiScale 0,
  // content scale 1.5 and text size 1.2 the result is 1.8.
  return baseInterfaceScale(preferences.uiScale, content) *
         std::clamp(preferences.textSize, 0.6f, 2.5f);
}

void App::setTextScale(float value) {
  preferences.textSize = textSizeStep(value);
  preferences.save();
  fontsDirty = true;
}

void App::showInFolder(const std::string& path) {
  // The file manager opens the folder; a file's own folder stands for the file.
  std::error_code error;
  std::filesystem::path target = std::filesystem::absolute(path, error);
  if (error) return;
  if (std::filesystem::is_regular_file(target, error)) target = target.parent_path();
  try {
    openFolderInFileManager(target.string());
  } catch (const std::exception& e) {
    log.add(2, std::string("Could not open the folder: ") + e.what());
  }
}

std::string durationText(double seconds) {
  // Negative values and NaN become 0. 3725 gives 1h 02m, 125.9 gives 2m 05s.
  const long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
  char text[48];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lldh %02lldm", s / 3600, (s % 3600) / 60);
  else if (s < 60)
    std::snprintf(text, sizeof text, "%llds", s);
  else
    std::snprintf(text, sizeof text, "%lldm %02llds", s / 60, s % 60);
  return text;
}

bool isRegularFile(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

float textSizeStep(float value) {
  // Steps of 0.05: 1.13 × 20 is 22.6, which rounds to 23 and gives 1.15.
  return std::clamp(std::round(value * 20.0f) / 20.0f, 0.6f, 2.5f);
}

float baseInterfaceScale(float uiScalePreference, float contentScale) {
  if (uiScalePreference > 0) return uiScalePreference;
  return std::max(1.0f, contentScale);
}

WindowSize initialWindowSize(const WorkArea& area, float scaleX, float scaleY) {
  WindowSize size{1440, 900};
  if (area.width > 0 && area.height > 0) {
    const float sx = scaleX > 0 ? scaleX : 1.0f, sy = scaleY > 0 ? scaleY : 1.0f;
    // Divided by the scale because GLFW multiplies the requested size by it again where it scales
    // windows: 1920 wide at 1.5 gives 1152. A scale below 1 counts as 1.
    size.width = std::min(1440, static_cast<int>(area.width * 0.9f / std::max(1.0f, sx)));
    size.height = std::min(900, static_cast<int>(area.height * 0.9f / std::max(1.0f, sy)));
  }
  return size;
}

std::string stageLine(const std::string& label, const std::string& text, float progress) {
  std::string line = label + " · " + text;
  // A negative progress means unknown. The cast drops fractions, so 0.999 still reads 99%.
  if (progress >= 0) line += " · " + std::to_string(static_cast<int>(progress * 100)) + "%";
  return line;
}

}  // namespace vesk
