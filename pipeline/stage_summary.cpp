/*
 * Works out the three stage statuses from what is on disk, without running anything. stageSummary
 * copies the open project under the lock, examines the files with the lock released so that disk
 * access holds nobody up, and then stores the three statuses together under a second lock.
 */
#include "pipeline/pipeline.h"

#include "files/project_files.h"
#include "files/colmap_model.h"
#include "solve/frames_of_views.h"

#include <stdexcept>

namespace vesk {

namespace {

std::vector<std::string> registeredNames(const std::string& modelFolder) {
  std::vector<std::string> names;
  try {
    for (const gs::colmap::Image& image : gs::colmap::readReconstruction(modelFolder, false).images) {
      names.push_back(image.name);
    }
  } catch (const std::exception&) {
    names.clear();  // an unreadable model gives no names
  }
  return names;
}

std::string withThousands(std::int64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so the positions still to come do not shift: 1234567 becomes 1234,567 at
  // i = 4 and 1,234,567 at i = 1. Three digits or fewer stay as they are. Meant for counts, as a
  // minus sign would be taken for a digit.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

// "118 frames · 590 views", or "118 images" when every image is a frame of its own.
std::string framesAndViewsText(std::int32_t frames, std::int32_t images) {
  const std::string head = std::to_string(frames);
  if (images > frames) return head + " frames \xC2\xB7 " + withThousands(images) + " views";
  return head + " images";
}

}  // namespace

void Pipeline::stageSummary() {
  Project project;
  {
    std::lock_guard lock(mutex_);
    if (!project_) throw std::logic_error("no project");
    project = *project_;
  }

  const ProjectFiles files = findProjectFiles(project);
  const std::string modelFolder = gs::colmap::findModel(project.datasetReady());
  const bool modelFound = !modelFolder.empty();
  const StageStatus notRun{StageState::NotRun, "Not run", -1.0f};

  StageStatus frames = notRun, sparse = notRun;
  // An imported reconstruction replaces both the frames and the solve, so neither is looked for in
  // the project.
  if (!project.externalDataset.empty()) {
    frames = {StageState::Imported, "Using an existing reconstruction", -1.0f};
    sparse = {StageState::Imported, std::to_string(files.registeredImages) + " cameras (imported)",
              -1.0f};
  } else {
    if (files.frames >= 1) {
      frames = {StageState::Done, std::to_string(files.frames) + " frames", -1.0f};
    }
    // Tested before the plain model case: a Speedmap dataset also has a model, and would otherwise
    // be reported as a full solve.
    if (modelFound && hasSpeedmapDataset(project)) {
      sparse = {StageState::Done, "Speedmap check on disk \xC2\xB7 a rough solve for testing", -1.0f};
    } else if (modelFound) {
      const std::vector<std::string> names = registeredNames(modelFolder);
      const auto [frameCount, images] = countFramesAndViews(names);
      sparse.state = StageState::Done;
      // With 118 frames seen in 590 views the text counts both; when no frame has more than one
      // view, a single image count is enough.
      sparse.text = frameCount < images ? framesAndViewsText(frameCount, images) + " registered"
                                        : std::to_string(names.size()) + " images registered";
    } else if (project.sparse.solver == SolverKind::Speedmap &&
               !findSparseModel(project.folder).empty()) {
      sparse = {StageState::Done, "Speedmap check on disk \xC2\xB7 for checking coverage only",
                -1.0f};
    }
  }
  const StageStatus train =
      files.hasScenePly ? StageStatus{StageState::Done, "scene.ply exported", -1.0f} : notRun;

  {
    std::lock_guard lock(mutex_);
    statuses_[static_cast<int>(Stage::Frames)] = frames;
    statuses_[static_cast<int>(Stage::Sparse)] = sparse;
    statuses_[static_cast<int>(Stage::Train)] = train;
  }
  if (modelFound) diskModelSerial_.fetch_add(1);
}

}  // namespace vesk
