/*
 * Works out from the disk what a project already holds, looking afresh on each call and keeping no
 * state. Project::datasetReady decides which dataset folder counts, and the summary and the
 * Speedmap test both look for their model there. A model that cannot be read is treated as absent,
 * while some errors in listing folders are passed on to the caller.
 */
#include "files/project_files.h"

#include "core/project.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "core/input_kind.h"

#include <filesystem>

namespace vesk {

namespace {

namespace fs = std::filesystem;

// A status that cannot be determined counts as absent.
bool present(const std::string& utf8Path) {
  std::error_code error;
  return fs::exists(pathFromUtf8(utf8Path), error) && !error;
}

int registeredImages(const std::string& modelFolder) {
  return static_cast<int>(gs::colmap::readReconstruction(modelFolder, false).images.size());
}

}  // namespace

std::string Project::datasetReady() const {
  // A project made from media gets its own dataset folder unchecked, so a model may not be there
  // yet. An imported one moves from the external dataset to its own only when a marker exists and
  // a model is found; a marker alone is not enough.
  if (externalDataset.empty()) return datasetDir(folder);
  if (!present(undistortedMarkerPath(folder)) && !present(triangulatedMarkerPath(folder))) return externalDataset;
  if (!gs::colmap::findModel(datasetDir(folder)).empty()) return datasetDir(folder);
  return externalDataset;
}

bool hasSpeedmapDataset(const Project& project) {
  return present(speedmapTxtPath(project.folder)) && !gs::colmap::findModel(project.datasetReady()).empty();
}

ProjectFiles findProjectFiles(const Project& project) {
  ProjectFiles files;
  // Frames and the sparse folder are looked at for media projects only; an imported project keeps
  // 0 and false.
  if (project.externalDataset.empty()) {
    std::error_code error;
    fs::directory_iterator it(pathFromUtf8(framesDir(project.folder)), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const std::string name = utf8FromPath(it->path().filename());
      if (name.empty() || name[0] == '.') continue;
      if (it->is_regular_file() && isImageFile(name)) ++files.frames;  // a status failure propagates
    }
    const fs::path sparse = pathFromUtf8(sparseDir(project));
    std::error_code statusError;
    if (fs::is_directory(sparse, statusError)) {
      std::error_code emptyError;
      const bool empty = fs::is_empty(sparse, emptyError);
      // A folder whose contents cannot be listed counts as not empty.
      files.hasSparseFolder = emptyError || !empty;
    }
  }
  const std::string model = gs::colmap::findModel(project.datasetReady());
  if (!model.empty()) {
    try {
      files.registeredImages = registeredImages(model);
      // Set after the read, which may throw, so the flag is true only for a model that was read
      // through.
      files.hasReconstruction = true;
    } catch (const std::exception&) {
      files.registeredImages = 0;
      files.hasReconstruction = false;
    }
  }
  std::error_code plyError;
  files.hasScenePly = fs::is_regular_file(pathFromUtf8(scenePlyPath(project.folder)), plyError);
  return files;
}

std::string findSparseModel(const std::string& folder) {
  const fs::path root = pathFromUtf8(folder) / "colmap" / "speedmap" / "sparse";
  std::string best;
  int bestImages = 0;
  const auto consider = [&](const fs::path& candidate) {
    const std::string text = utf8FromPath(candidate);
    if (!gs::colmap::hasModel(text)) return;
    try {
      const int images = registeredImages(text);
      // Strictly more, so the earlier candidate wins a tie and a model with no images is never
      // chosen. With 12 images in "0" and 85 in "1", the result is "1" in whichever order they are
      // listed.
      if (images > bestImages) {
        best = text;
        bestImages = images;
      }
    } catch (const std::exception&) {
      // an unreadable candidate is skipped
    }
  };
  // The root goes first and so wins a tie with a sub-folder.
  consider(root);
  std::error_code missing;
  if (!fs::is_directory(root, missing)) return best;
  for (const fs::directory_entry& entry : fs::directory_iterator(root))  // listing errors propagate
    if (entry.is_directory()) consider(entry.path());
  return best;
}

}  // namespace vesk
