/*
 * Leaves out images that a COLMAP solve got badly wrong, then turns the rest into the project's
 * dataset. checkSolvedModel sorts a model's images into lens failures and strays; finishSolve has
 * COLMAP delete both kinds and points kept.folder at the pruned model, so the steps after that
 * must read the folder from there. A Speedmap solve is first measured against the database, and
 * its dataset is made by plain copying when its lenses are readable. Everything else goes through
 * the undistorter, whose output is tidied and, for a full solve, given lens views, masks and a
 * summary.
 */
#include "solve/solved_model_check.h"

#include "platform/error.h"
#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/colmap_observations.h"
#include "ingest/lens_views.h"
#include "solve/camera_checks.h"
#include "solve/frames_of_views.h"
#include "solve/colmap_runner.h"
#include "solve/image_list.h"
#include "solve/undistorted_dataset.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

namespace vesk {
namespace {

namespace fs = std::filesystem;

const char* kDash = "\xE2\x80\x94";  // —

std::vector<std::string> namesOf(const std::vector<LeftOutImage>& images) {
  std::vector<std::string> names;
  for (const LeftOutImage& image : images) names.push_back(image.name);
  return names;
}

void sortByName(std::vector<LeftOutImage>& images) {
  std::sort(images.begin(), images.end(),
            [](const LeftOutImage& a, const LeftOutImage& b) { return a.name < b.name; });
}

// Adding a half before the cast cuts off the fraction rounds halves up: 0.125 gives 12.5, then
// 13.0, so 13. This holds for fractions of zero or more, which is what the crops are.
long roundPercent(double fraction) { return static_cast<long>(fraction * 100.0 + 0.5); }

// Accepts the same camera model ids, 0 to 4, as ColmapRunner::undistort, so the two ranges must
// change together. One camera outside the range rejects the whole model. A model that cannot be
// read also counts as unreadable, which sends a Speedmap solve to the undistorter instead of
// ending it here.
bool readableByTrainer(const std::string& modelFolder) {
  try {
    const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(modelFolder, false);
    for (const auto& [id, camera] : model.cameras) {
      if (camera.modelId < 0 || camera.modelId > 4) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Frames become hard links where the file system allows, copies elsewhere.
void linkOrCopy(const fs::path& from, const fs::path& to) {
  // A hard link cannot be made over an existing file, so the old one is removed first. Each call
  // resets the error, so the test below sees only whether linking worked; a failed folder or
  // removal shows up there too. The copy takes no error code and throws when it fails.
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  fs::remove(to, error);
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

std::int32_t ModelCheck::remaining() const {
  // The subtraction counts no image twice, because checkSolvedModel sets implausible images aside
  // before it looks for strays. With 40 registered, 2 implausible and 1 far out, 37 remain.
  return registered - static_cast<std::int32_t>(implausible.size() + farOut.size());
}

ModelCheck checkSolvedModel(const std::string& modelFolder) {
  const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(modelFolder, false);
  const gs::colmap::Observations observations = gs::colmap::readImages(modelFolder);
  ModelCheck check;
  check.registered = static_cast<std::int32_t>(model.images.size());
  check.multiCamera = model.cameras.size() > 1;
  // Lenses are judged per camera and images looked up by camera id, so one bad lens shared by the
  // whole capture rejects every image.
  std::set<std::uint32_t> badCameras;
  for (const auto& [id, camera] : model.cameras) {
    if (!lensIsPlausible(camera.modelId, static_cast<int>(camera.width),
                         static_cast<int>(camera.height), camera.params)) {
      badCameras.insert(id);
    }
  }
  std::vector<CameraSample> samples;
  std::vector<const gs::colmap::Image*> sampled;
  for (const gs::colmap::Image& image : model.images) {
    // Images with a bad lens never become samples: their solved positions are no evidence of where
    // the rest of the capture lies.
    if (badCameras.count(image.cameraId)) {
      check.implausible.push_back({image.id, image.name});
      continue;
    }
    const std::array<float, 3> centre = image.centre();
    // The weight is the image's number of observations, so strayCameras can tell a well-held
    // camera from a loose one. An image without an entry weighs 0 but is still judged.
    const auto seen = observations.find(image.id);
    const std::int64_t weight =
        seen == observations.end() ? 0 : static_cast<std::int64_t>(seen->second.size());
    // Both vectors grow together, so an index from strayCameras finds its image in sampled. The
    // pointers stay good because model is const and outlives them.
    samples.push_back({centre[0], centre[1], centre[2], weight});
    sampled.push_back(&image);
  }
  for (const std::size_t index : strayCameras(samples)) {
    check.farOut.push_back({sampled[index]->id, sampled[index]->name});
  }
  sortByName(check.implausible);
  sortByName(check.farOut);
  return check;
}

std::string namesList(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
    if (i) text += ", ";
    text += names[i];
  }
  if (names.size() >= 6) text += ", ...";
  return text;
}

// Both sentences must begin with "The camera solve gave": finishSolve recognises this failure by
// that prefix, and with other wording it would log a warning and carry on with the unpruned model.
std::string tooFewToTrainText(std::size_t leftOut, std::int32_t remaining, bool multiCamera) {
  const std::string count = std::to_string(leftOut);
  const std::string left = std::to_string(remaining);
  if (multiCamera) {
    return "The camera solve gave " + count + " image(s) a lens that makes no sense, leaving " +
           left + " " + kDash +
           " too few to train. With Single camera off each image's lens is solved from its own "
           "points; for photos from one camera, turn Single camera on and solve again.";
  }
  return "The camera solve gave the lens all " + count +
         " image(s) share values no real lens has, leaving " + left + " " + kDash +
         " too few to train. Too few photos were placed to pin the lens down: for photos rather "
         "than video, the Exhaustive matcher, which compares every pair, finds more of the "
         "matches that place them.";
}

// The count covers every name, while namesList shows at most five. multiCamera picks the advice,
// since a lens of its own per image and one lens for all fail for different reasons.
std::string implausibleLensWarning(const std::vector<std::string>& names, std::int32_t registered,
                                   bool multiCamera) {
  return "Left out " + std::to_string(names.size()) + " of " + std::to_string(registered) +
         " images (" + namesList(names) +
         "): the solve gave their camera a lens that makes no sense " + kDash +
         " a focal length out of bounds or distortion far beyond any real lens " + kDash +
         " which the undistorter cannot use. " +
         (multiCamera
              ? "With Single camera off each image's lens is solved from its own points; for "
                "photos from one camera, turn Single camera on."
              : "Every image shares that lens, so too few placed to pin it down is the likelier "
                "cause: for photos, the Exhaustive matcher finds more of the matches that place "
                "them.");
}

std::string farOutWarning(const std::vector<std::string>& names, std::int32_t registered) {
  const bool one = names.size() == 1;
  const std::string them = one ? "it" : "them";
  return "Left out " + std::to_string(names.size()) + " of " + std::to_string(registered) +
         " images (" + namesList(names) + "): the solve placed " + them +
         " far out from the rest of the capture with little to hold " + them + " there " + kDash +
         " misregistered, most likely. Left in, " + (one ? "it" : "they") +
         " would set the scene's scale.";
}

// Takes kept by value, so redirecting its folder to the pruned model does not reach the caller; a
// caller who wants that folder passes modelFolder.
ColmapRunner::Result ColmapRunner::finishSolve(const Project& project, Result result,
                                               KeptModel kept, const Progress& progress,
                                               std::string* modelFolder) {
  const SparseSettings& settings = project.sparse;
  const bool speedmap = settings.solver == SolverKind::Speedmap;
  const std::string frames = framesDir(project.folder);
  const std::string dataset = datasetDir(project.folder);
  const std::string colmapFolder = project.colmapDir();

  if (speedmap) {
    // Sorted because runsOfMissingFrames treats neighbours in this list as consecutive frames. If
    // the database cannot be read the list is emptied, so the check reports 0 images and no gaps
    // rather than a partial count.
    std::vector<std::string> databaseNames;
    try {
      ColmapDatabase db(databasePath(project));
      for (const ColmapDatabase::Image& image : db.images()) databaseNames.push_back(image.name);
      std::sort(databaseNames.begin(), databaseNames.end());
    } catch (const std::exception&) {
      databaseNames.clear();
    }
    std::set<std::string> placed;
    std::uint64_t points = 0;
    try {
      const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(kept.folder, true);
      for (const gs::colmap::Image& image : model.images) placed.insert(image.name);
      // Positions are stored as three numbers per point, so 3000 values make 1000 points.
      points = model.points.positions.size() / 3;
    } catch (const std::exception&) {
      placed.clear();
      points = 0;
    }
    std::set<std::string> missing;
    // Only database names can be missing. With a, b, c and d in the database and a and d placed,
    // missing holds b and c, which become one run.
    for (const std::string& name : databaseNames) {
      if (!placed.count(name)) missing.insert(name);
    }
    SpeedmapCheck check;
    check.placed = static_cast<std::int32_t>(placed.size());
    check.databaseImages = static_cast<std::int32_t>(databaseNames.size());
    check.points = points;
    check.missingRuns = runsOfMissingFrames(missing, databaseNames);
    check.missing = static_cast<std::int32_t>(missing.size());
    const std::string ofAll = " of " + std::to_string(check.databaseImages) + " images";
    logLine(1, "Speedmap: " + std::to_string(check.placed) + ofAll + " placed, " +
                   std::to_string(check.points) + " points " + kDash + " a check of coverage");
    if (!check.missingRuns.empty()) {
      std::string runs;
      // Caps the log line at 20 runs: 23 runs print the first 20 and then "; and 3 more".
      for (std::size_t i = 0; i < check.missingRuns.size() && i < 20; ++i) {
        if (i) runs += "; ";
        runs += check.missingRuns[i];
      }
      if (check.missingRuns.size() > 20) {
        runs += "; and " + std::to_string(check.missingRuns.size() - 20) + " more";
      }
      logLine(2, "Speedmap could not place " + std::to_string(check.missing) + ofAll + ": " +
                     runs + ". Worth a look " + kDash +
                     " a full solve may still place some, with larger images and more features.");
    }
    result.summary = "Speedmap \xC2\xB7 " + std::to_string(check.placed) + "/" +
                     std::to_string(check.databaseImages) +
                     " images placed \xC2\xB7 for checking coverage only";
    // Moving empties the check's list of runs, so the log lines that use it have to come before
    // this.
    result.speedmap = std::move(check);
    // Returns before anything below writes to the dataset folder, so the dataset of the full solve
    // stays as it is.
    if (kept.keepDataset) {
      logLine(0, "Speedmap: the project's full solve is kept, and training uses it");
      return result;
    }
  }

  // The check is a help, not a condition: most failures in here only log a warning. kept.folder
  // changes after the deletion has succeeded, so a failure on the way leaves the solve's own model
  // in use.
  try {
    const ModelCheck check = checkSolvedModel(kept.folder);
    const std::size_t leftOut = check.implausible.size() + check.farOut.size();
    if (leftOut > 0) {
      const std::int32_t remaining = check.remaining();
      // Two images or fewer end the solve, before any file is touched. With 10 registered, 8 left
      // out gives 2 and throws, while 7 left out gives 3 and goes on.
      if (remaining < 3) throw Error(tooFewToTrainText(leftOut, remaining, check.multiCamera));
      const std::string checked = colmapFolder + "/checked";
      const std::string lists = colmapFolder + "/lists";
      std::error_code ignored;
      // Clears what an earlier solve left, so that no old model files mix with the ones
      // image_deleter writes.
      fs::remove_all(pathFromUtf8(checked), ignored);
      fs::create_directories(pathFromUtf8(checked), ignored);
      fs::create_directories(pathFromUtf8(lists), ignored);
      // One list carries both kinds of image, although its file and the step are named after the
      // implausible ones. It holds ids, not names, to match --image_ids_path.
      std::vector<std::string> ids;
      for (const LeftOutImage& image : check.implausible) ids.push_back(std::to_string(image.id));
      for (const LeftOutImage& image : check.farOut) ids.push_back(std::to_string(image.id));
      const std::string idList = lists + "/implausible_cameras.txt";
      writeImageList(idList, ids);
      step("Leaving out implausible cameras",
           {"image_deleter", "--input_path", kept.folder, "--output_path", checked,
            "--image_ids_path", idList},
           progress, {}, false, true);
      if (!check.implausible.empty()) {
        logLine(2, implausibleLensWarning(namesOf(check.implausible), check.registered,
                                          check.multiCamera));
      }
      if (!check.farOut.empty()) logLine(2, farOutWarning(namesOf(check.farOut), check.registered));
      // From here on the dataset, the views and the summary are made from the pruned model, and
      // the registered count has to drop with it.
      kept.folder = checked;
      result.imagesRegistered = remaining;
    }
  } catch (const std::runtime_error& failure) {
    const std::string text = failure.what();
    // These two must still end the solve: a cancelled run must not go on to build a dataset, and
    // too few images cannot be trained on. They are told apart by text alone, so both wordings are
    // part of the contract.
    if (text == "Cancelled" || text.rfind("The camera solve gave", 0) == 0) throw;
    logLine(2, "Could not check the solved lenses: " + text);
  }

  // A caller that passes modelFolder wants only the checked model, so no dataset is made for it.
  if (modelFolder) {
    *modelFolder = kept.folder;
    return result;
  }

  // Readable lenses need no undistortion, so the model is copied as it is and the frames are
  // linked beside it. A Speedmap model with other lenses falls through to the undistorter and
  // returns after the tidying below.
  if (speedmap && readableByTrainer(kept.folder)) {
    if (progress) progress("Speedmap \xC2\xB7 preparing a test dataset", std::nullopt);
    const fs::path model = pathFromUtf8(dataset) / "sparse" / "0";
    fs::create_directories(model);
    for (const fs::directory_entry& entry : fs::directory_iterator(pathFromUtf8(kept.folder))) {
      if (entry.is_regular_file() && entry.path().extension() == ".bin") {
        fs::copy_file(entry.path(), model / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
      }
    }
    const gs::colmap::Reconstruction solved = gs::colmap::readReconstruction(kept.folder, false);
    for (const gs::colmap::Image& image : solved.images) {
      const fs::path relative = pathFromUtf8(image.name);
      // Image names come from the model and are joined to folder paths below, so one that leads
      // outside is refused. "cam/../a.jpg" normalises to "a.jpg" and passes; "a/../../b.jpg"
      // becomes "../b.jpg" and throws.
      const fs::path normal = relative.lexically_normal();
      if (relative.is_absolute() || normal.empty() || *normal.begin() == "..") {
        throw Error("The solved model names an image outside the frames folder: " + image.name);
      }
      linkOrCopy(pathFromUtf8(frames) / relative, pathFromUtf8(dataset) / "images" / relative);
    }
    writeSpeedmapNote(project.folder, *this, result);
    return result;
  }

  std::vector<std::string> args = {"image_undistorter", "--image_path", frames, "--input_path",
                                   kept.folder, "--output_path", dataset, "--output_type",
                                   "COLMAP"};
  const UndistortionRoi roi =
      undistortionRoi(project.ingest.fisheyeCropBottom, project.ingest.fisheyeCropEdges);
  args.insert(args.end(), roi.args.begin(), roi.args.end());
  // Clamped to the same 0.35 as in undistortionRoi, so the warning appears only when the bottom
  // crop forced the edge down, not when the setting was above the limit. An edge of 0.35 with a
  // bottom of 0.5 comes back as 0.125 and logs 35% to 13%. The small margin absorbs rounding.
  const double requested = std::clamp(project.ingest.fisheyeCropEdges, 0.0, 0.35);
  if (requested > roi.edge + 1e-9) {
    logLine(2, "Edge crop reduced from " + std::to_string(roundPercent(requested)) + "% to " +
                   std::to_string(roundPercent(roi.edge)) + "% " + kDash +
                   " with the bottom crop it would have left too little of the frame to train on.");
  }
  if (roi.edge > 0) {
    logLine(0, "Cropping " + std::to_string(roundPercent(roi.edge)) +
                   "% off every side of each undistorted frame");
  }
  if (roi.bottom > 0) {
    logLine(0, "Cropping the lower " + std::to_string(roundPercent(roi.bottom)) +
                   "% of each undistorted frame");
  }
  {
    std::error_code ignored;
    // Masks of an earlier dataset would not match the images about to be written.
    fs::remove_all(pathFromUtf8(dataset) / "masks", ignored);
  }
  step("Undistorting images", args, progress,
       [](const std::string& line) { return bracketFraction(line); }, true, true);
  // Tidying comes before the test because it moves the model to its final place. Without a model
  // the solve ends here, with the reason, instead of later in training.
  tidyUndistortedDataset(dataset);
  if (gs::colmap::findModel(dataset).empty()) {
    throw Error("image_undistorter produced no model in " + dataset);
  }
  // A Speedmap dataset is only for testing, so lens views, masks and dense points are skipped.
  if (speedmap) {
    writeSpeedmapNote(project.folder, *this, result);
    return result;
  }

  // The fisheye replacement must run before the masks, which need its renames to follow the new
  // image names. The map stays empty when lensEdges is off or nothing was replaced, and the plain
  // summary then stands.
  std::map<std::string, std::string> renames;
  if (settings.lensEdges) {
    renames = LensViews::replaceFisheyes(
        frames, dataset, kept.folder, log(), [&](const std::string& text, double fraction) {
          if (progress) progress(text, fraction);
        });
  }
  const std::int32_t masked = datasetMasks(project, renames, progress);
  if (masked > 0) {
    logLine(0, std::to_string(masked) + " of the dataset's images leave out what moves with the camera");
  }
  if (kept.depmap) result.densePoints = writeDepmapOutputs(project, progress);
  result.summary = std::to_string(result.imagesRegistered) + "/" +
                   std::to_string(result.imagesOffered) + " images registered";
  if (!renames.empty()) {
    // Views of one fisheye frame count once as frames. The dataset stands either way: a model
    // that cannot be read back here only costs the summary its count of views.
    try {
      std::vector<std::string> names;
      for (const gs::colmap::Image& image :
           gs::colmap::readReconstruction(gs::colmap::findModel(dataset), false).images)
        names.push_back(image.name);
      const auto [frameCount, imageCount] = countFramesAndViews(names);
      result.summary = lensViewsSummary(frameCount, imageCount, result.imagesOffered) + " registered";
    } catch (const std::exception& error) {
      logLine(2, std::string("Could not read the dataset's model back to count its views: ") + error.what());
    }
  }
  // Added last so that it follows whichever summary was chosen above.
  if (result.densePoints > 0) result.summary += ", " + std::to_string(result.densePoints) + " dense points";
  return result;
}

}  // namespace vesk
