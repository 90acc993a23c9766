// What the window is given (drops, the command line, the home screen's choosers) ends here.
#include "app/app.h"

#include "app/viewport.h"
#include "core/project_file.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/project_creation.h"
#include "ingest/input_classification.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "scan/e57_file.h"
#include "ui/media_dialogs.h"

#include <exception>
#include <filesystem>
#include <set>

namespace vesk {
namespace {

namespace fs = std::filesystem;

const char* kSomethingWrong = "Something went wrong";

// The error-code overload makes a missing or unreadable path answer false instead of throwing.
bool isFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Changes ASCII letters alone, so ".PLY" becomes ".ply" while the bytes of other UTF-8 characters
// pass through untouched.
std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Copies the texts into owned strings before queuing, so nothing in the queue points into the
// caller's array. Null entries are skipped.
void App::onDrop(int count, const char** paths) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i)
    if (paths[i]) list.emplace_back(paths[i]);
  queuePaths(list);
}

// Opens nothing itself: it appends under dropMutex. Each call adds one list, so paths dropped
// together stay together.
void App::queuePaths(const std::vector<std::string>& paths) {
  std::lock_guard lock(dropMutex);
  pendingDrops.push_back(paths);
}

// Mode 0 undoes the modes 3 and 4 that the output card's View buttons set. The viewport may not
// exist yet, hence the check.
void App::forgetProjectView() {
  projectView = ProjectView{};
  if (viewport) {
    viewport->mode = 0;
    viewport->useFovOverride = false;
  }
}

// The opened scene and the view are reset before the pipeline is asked, so they stay reset even
// when opening fails. Exceptions end here as an error popup, so callers do not see them.
void App::openProject(Project project) {
  openedScene.clear();
  forgetProjectView();
  try {
    pipeline->openProject(project);
    // Read back from the pipeline instead of using the argument, so the recent list and the log
    // name the project as the pipeline now holds it.
    const Project opened = pipeline->project();
    preferences.addRecentProject(opened.folder);
    preferences.save();
    log.add(0, "Opened project " + opened.name);
  } catch (const std::exception& e) {
    showError(e.what(), "Couldn't open the project");
  }
}

void App::openProjectFolder(const std::string& folder) {
  try {
    Project project = loadProject(folder);
    // The folder it was opened from replaces whatever the loaded project carried.
    project.folder = folder;
    openProject(std::move(project));
  } catch (const std::exception& e) {
    showError(e.what(), "Couldn't open the project");
  }
}

// Notes are logged once the import has succeeded, warnings at level 2 and the rest at level 0. An
// exception from the import passes to the caller, which must catch it.
Project App::importReconstruction(const std::string& folder) {
  std::vector<ImportNote> notes;
  Project project = importDataset(folder, "", &notes);
  for (const ImportNote& note : notes) log.add(note.warning ? 2 : 0, note.text);
  return project;
}

void App::rememberFolder(const std::string& path) {
  // Keeps the parent, not the choice itself: "/data/shots/a.mp4" leaves "/data/shots" and the
  // folder "/data/shots" leaves "/data".
  preferences.lastDirectory = fs::path(path).parent_path().string();
  preferences.save();
}

void App::closeProject() {
  // Does nothing while a stage runs, and gives the caller no sign of it; openPaths tests isBusy
  // itself first.
  if (isBusy()) return;
  try {
    // A failure to close is swallowed so that the keys, the view and the engine's scene below are
    // still cleared.
    if (pipeline) pipeline->closeProject();
  } catch (const std::exception&) {
  }
  openedScene.clear();
  layoutKey.clear();
  shownKey.clear();
  forgetProjectView();
  if (engine) engine->clearScene();
  if (viewport) {
    CameraSet empty;
    viewport->setFrusta(empty, false);
  }
}

// Tries the most specific reading first: a single project folder, reconstruction, scene file or
// project.json opens as what it is. Whatever is left is searched for media sources, and those
// become a new project.
void App::openPaths(const std::vector<std::string>& given) {
  if (given.empty()) return;
  if (isBusy()) {
    showError("Finish or cancel the running stage before opening something else.", kSomethingWrong);
    return;
  }
  std::vector<std::string> paths;
  for (const std::string& path : given) {
    std::error_code error;
    fs::path absolute = fs::absolute(pathFromUtf8(path), error);
    // Made absolute and normalised, so "./a/../b" and "b" name the same file in the later steps. A
    // path that cannot be made absolute is kept as given.
    paths.push_back(error ? path : utf8FromPath(absolute.lexically_normal()));
  }
  // The whole list is checked before anything is opened or closed: one missing path stops it all
  // and leaves the current project as it was.
  for (const std::string& path : paths) {
    std::error_code error;
    if (!fs::exists(pathFromUtf8(path), error)) {
      showError("No such file or folder:\n" + path, kSomethingWrong);
      return;
    }
  }
  try {
    if (paths.size() == 1 && isFolder(paths[0])) {
      // Asked before the model search, so a project folder that also holds a COLMAP model opens as
      // a project. A folder that is neither falls through to the media search below.
      if (isProjectFolder(paths[0])) {
        openProjectFolder(paths[0]);
        return;
      }
      if (!gs::colmap::findModel(paths[0]).empty()) {
        openProject(importReconstruction(paths[0]));
        return;
      }
    } else if (paths.size() == 1) {
      const std::string extension = lowered(fs::path(paths[0]).extension().string());
      if (extension == ".ply" || extension == ".vesk") {
        // Must come before openedScene is set, because closeProject clears it.
        closeProject();
        openedScene = paths[0];
        shownKey.clear();
        return;
      }
      if (fileNameOf(paths[0]) == "project.json") {
        openProjectFolder(utf8FromPath(fs::path(paths[0]).parent_path()));
        return;
      }
    }
    std::vector<InputSource> inputs;
    // Overlapping selections can yield the same source twice; the first one found keeps its place
    // and later ones with an equal path are dropped.
    std::set<std::string> seen;
    for (const std::string& path : paths)
      for (const InputSource& input : inputsAt(path))
        if (seen.insert(input.path).second) inputs.push_back(input);
    // Videos are checked before a project is created, so one unusable input refuses the selection
    // without leaving a project folder behind.
    for (const InputSource& input : inputs) {
      if (const auto problem = videoInputProblem(input)) {
        showError(*problem, kSomethingWrong);
        return;
      }
    }
    // The order of the tests matters: a capture is recognised before its kind is looked at, and an
    // .e57 scan before the general scan branch, which would otherwise claim it.
    for (const InputSource& input : inputs) {
      const std::string name = fileNameOf(input.path);
      const char* depth = "Depth guidance on: the scan's own depth guides training";
      if (isFjdCapture(input)) {
        log.add(0, name + ": a capture straight off the scanner — its points, its trajectory, and "
                          "the video filmed on it, which is solved and then placed in the scan "
                          "by where the scanner was");
        log.add(0, depth);
      } else if (input.kind == InputKind::DualFisheye) {
        log.add(0, name + ": dual-fisheye 360° — both lenses extracted, OpenCV fisheye model");
      } else if (input.kind == InputKind::Video360) {
        log.add(0, name + ": 360° video — re-projected into flat views");
      } else if (input.kind == InputKind::Scan &&
                 lowered(fs::path(input.path).extension().string()) == ".e57") {
        log.add(0, name + ": lidar scan with " + std::to_string(countE57Panoramas(input.path)) +
                       " panoramas — placed by the scan, no camera solve");
        log.add(0, depth);
      } else if (input.kind == InputKind::Scan) {
        log.add(0, name + ": lidar points alone — Prepare frames needs pictures to go with them");
      } else if (input.kind == InputKind::Video) {
        log.add(0, name + ": video");
      } else if (input.kind == InputKind::Photos360) {
        log.add(0, name + ": 360° photos — re-projected into flat views");
      } else {
        log.add(0, name + ": " + std::to_string(listMediaFiles(input.path, false).size()) +
                       " images (subfolders included)");
      }
    }
    // Shown when the search turned up more than was selected, for example one folder that yields
    // three sources: "Found 3 sources in 1 selection".
    if (inputs.size() > paths.size())
      log.add(0, "Found " + std::to_string(inputs.size()) + " sources in " +
                     std::to_string(paths.size()) +
                     (paths.size() == 1 ? " selection" : " selections"));
    if (inputs.empty()) {
      showError("Quillane cannot open this. Drop a folder of images, videos, a Quillane project, "
                "a COLMAP dataset or a .ply scene.",
                kSomethingWrong);
      return;
    }
    Project project = createProject(inputs, "", paths[0]);
    log.add(0, "Created project " + project.folder);
    // openProject reports its own failures, so the handler below serves the steps before it.
    openProject(std::move(project));
  } catch (const std::exception& e) {
    showError(e.what(), "Couldn't create the project");
  }
}

void App::newFromMedia() {
  const std::string chosen = ui::openMediaDialog(
      "New from Media — open one video or E57, or Use This Folder for every image and video in "
      "it, subfolders included, or for an FJD capture folder",
      defaultFolder());
  // An empty answer means nothing was chosen, so the remembered folder stays as it is.
  if (chosen.empty()) return;
  rememberFolder(chosen);
  openPaths({chosen});
}

void App::openExistingProject() {
  const std::string chosen = ui::pickFolder(
      "Open an existing Quillane project (the folder containing project.json)", defaultFolder());
  if (chosen.empty()) return;
  rememberFolder(chosen);
  openProjectFolder(chosen);
}

void App::importColmapData() {
  const std::string chosen = ui::pickFolder(
      "Import COLMAP data: a reconstruction folder containing images/ and a sparse model, or a "
      "Nimbrel capture",
      defaultFolder());
  if (chosen.empty()) return;
  rememberFolder(chosen);
  // A folder that is already a project is not imported again: its path and a request flag are
  // recorded and the import is left undone.
  if (isProjectFolder(chosen)) {
    alreadyProjectPath = chosen;
    alreadyProjectRequested = true;
    return;
  }
  try {
    openProject(importReconstruction(chosen));
  } catch (const std::exception& e) {
    showError(e.what(), "Couldn't import the reconstruction");
  }
}

}  // namespace vesk
