// project.json and settings.json: loading, and saving back what loaded.
#include "core/app_folders.h"
#include "core/preferences.h"
#include "core/project.h"
#include "core/project_file.h"
#include "fuzz/fuzz_support.h"
#include "platform/environment.h"
#include "platform/error.h"

namespace {

// Settings live in the application folder; here that is the scratch folder.
const bool kConfigHome = (vesk::setEnvironmentValue("XDG_CONFIG_HOME", vesk::fuzz::scratch().string()), true);

// Both seeds are made by the program's own save methods and then copied, so they follow the
// current format. Without an overwrite option copy_file fails if the target already exists, so the
// seed folder must not hold these files yet.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::Project project;
  project.name = "Seed";
  project.folder = (vesk::fuzz::scratch() / "seed").string();
  std::filesystem::create_directories(project.folder);
  project.inputs = {{"/media/clip.mp4", vesk::InputKind::Video}};
  project.excludedFrames = {"f00002.jpg", "sub/f00003.jpg"};
  project.solveExcludedFrames = std::vector<std::string>{};
  project.viewUp = {0.0f, -1.0f, 0.0f};
  project.groups = {vesk::CameraGroup{.name = "clip", .kind = "video"}};
  project.save();
  std::filesystem::copy_file(std::filesystem::path(project.folder) / "project.json", folder / "project.json");

  vesk::Preferences preferences;
  preferences.colmapPath = "/usr/bin/colmap";
  preferences.recentProjects = {"/p/one", "/p/two"};
  preferences.deviceIndex = 1;
  preferences.uiScale = 1.5f;
  preferences.save();
  std::filesystem::copy_file(vesk::preferencesPath(), folder / "settings.json");
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kConfigHome;
  const std::filesystem::path folder = vesk::fuzz::scratch() / "project";
  std::filesystem::create_directories(folder);
  vesk::fuzz::writeFile(folder / "project.json", data, size);
  // Saving is reached only when the load succeeds, and it writes back into the same folder. The
  // next run overwrites project.json, so no input sees what an earlier one left there.
  try {
    vesk::Project project = vesk::loadProject(folder.string());
    project.save();
  } catch (const vesk::Error&) {  // a sentence naming the folder
  }
  // The settings folder may not exist on the first run, so it is made before the file is written.
  std::filesystem::create_directories(std::filesystem::path(vesk::preferencesPath()).parent_path());
  vesk::fuzz::writeFile(vesk::preferencesPath(), data, size);
  // The same bytes now serve as settings.json. No try surrounds this call: loading and saving
  // preferences must cope with any content, since an exception here ends the run.
  vesk::Preferences::load().save();
  return 0;
}
