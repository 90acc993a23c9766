/*
 * Prepares an imported reconstruction whose camera model the trainer cannot read, by having COLMAP
 * undistort it into the project's dataset folder. Everything that can refuse the job is checked
 * before that folder is emptied. A marker naming the source is written last, once a model has been
 * found in the output.
 */
#include "solve/colmap_runner.h"

#include "platform/error.h"
#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "solve/undistorted_dataset.h"

#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

// The path is the folder or lies inside it, after symbolic links are followed.
bool liesWithin(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  // weakly_canonical also accepts paths whose last parts do not exist yet, such as a dataset
  // folder not made so far. The same folder gives ".", which counts as within; a leading ".."
  // means outside, and an empty result means the paths share no root. A path that cannot be
  // resolved counts as outside.
  std::error_code error;
  const fs::path inner = fs::weakly_canonical(pathFromUtf8(path), error);
  if (error) return false;
  const fs::path outer = fs::weakly_canonical(pathFromUtf8(folder), error);
  if (error) return false;
  const fs::path relative = inner.lexically_relative(outer);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

bool ColmapRunner::undistort(const Project& project, const Progress& progress) {
  // Returning false means nothing was done and the dataset folder is untouched: there is no
  // import, no model in it, or every lens is readable. True means a new dataset was written;
  // failures throw.
  if (project.externalDataset.empty()) return false;
  projectFolder_ = project.folder;
  const std::string model = gs::colmap::findModel(project.externalDataset);
  if (model.empty()) return false;
  const gs::colmap::Reconstruction reconstruction = gs::colmap::readReconstruction(model, false);
  bool unreadable = false;
  for (const auto& [id, camera] : reconstruction.cameras) {
    unreadable = unreadable || camera.modelId < 0 || camera.modelId > 4;
  }
  if (!unreadable) return false;
  if (colmapPath_.empty()) {
    throw Error(
        "This reconstruction uses a camera model the trainer cannot read directly, and "
        "undistorting it needs COLMAP, which was not found. Set its folder in Settings.");
  }
  logLine(0,
          "Undistorting \xE2\x80\x94 this reconstruction uses a camera model the trainer cannot "
          "read directly");
  logLine(0, "Images are copied, not linked, for this one.");

  const std::string dataset = datasetDir(project.folder);
  // Has to come before the removal below, which would delete the very reconstruction the
  // undistorter is about to read.
  if (liesWithin(project.externalDataset, dataset)) {
    throw Error("The imported reconstruction " + project.externalDataset +
                " lies in this project's dataset folder, which undistorting replaces. Import it "
                "from a folder of its own.");
  }
  {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // The whole folder goes, so no images or model of an earlier dataset remain among the new
    // ones.
    fs::remove_all(pathFromUtf8(dataset), ignored);
    fs::create_directories(pathFromUtf8(dataset), ignored);
  }
  step("Undistorting images",
       {"image_undistorter", "--image_path", gs::colmap::imagesFolder(project.externalDataset),
        "--input_path", model, "--output_path", dataset, "--output_type", "COLMAP"},
       progress, [](const std::string& line) { return bracketFraction(line); }, true, true);
  tidyUndistortedDataset(dataset);
  if (gs::colmap::findModel(dataset).empty()) {
    throw Error("image_undistorter produced no model in " + dataset);
  }
  {
    std::ofstream marker(pathFromUtf8(undistortedMarkerPath(project.folder)),
                         std::ios::binary | std::ios::trunc);
    marker << "Undistorted from " << project.externalDataset
           << ", whose lens the trainer cannot read.\n";
  }
  return true;
}

}  // namespace vesk
