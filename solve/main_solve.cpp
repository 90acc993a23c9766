/*
 * Takes a project from its frames to a finished camera model by running COLMAP step by step. The
 * database file joins the steps: extraction fills it with features, matching adds matches, and the
 * mapper reads both and writes models into the sparse folder, from which one is chosen and passed
 * to finishSolve. The order is therefore fixed. Optional tools each have a fallback, so a missing
 * one costs a warning and not the solve.
 */
#include "solve/colmap_runner.h"

#include "scan/scan_view_fit.h"

#include "platform/error.h"
#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "core/tool_discovery.h"
#include "depth/depth_model.h"
#include "files/colmap_model.h"
#include "solve/camera_checks.h"
#include "files/colmap_database.h"
#include "solve/image_list.h"
#include "solve/mapper_run.h"
#include "solve/solve_groups.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

namespace vesk {
namespace {

namespace fs = std::filesystem;

const char* kDash = "\xE2\x80\x94";  // —

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(pathFromUtf8(path), error);
}

void removeAll(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(pathFromUtf8(path), ignored);
}

void createFolders(const std::string& path) {
  std::error_code ignored;
  fs::create_directories(pathFromUtf8(path), ignored);
}

// Cancellation is told from other failures by its message alone, so this text must stay equal to
// the one thrown, as in matchOnGpu.
bool isCancelledError(const std::exception& error) {
  return std::string(error.what()) == "Cancelled";
}

bool isFisheyeGroup(const CameraGroup& group) {
  return group.usesFisheyeMask || group.cameraModel == "OPENCV_FISHEYE";
}

// The database object lives only for this call, so it is gone before COLMAP is started on the same
// file.
void clearDatabaseMatches(const Project& project) {
  ColmapDatabase database(databasePath(project));
  database.clearMatches();
}

}  // namespace

// The checks for COLMAP and for enough frames come before the first deletion, so a solve refused
// there leaves the previous results in place. Later failures either have a fallback, logged as a
// warning, or end the solve with an exception.
ColmapRunner::Result ColmapRunner::solveProject(const Project& project, const Progress& progress,
                                                const ModelCallback& onModel, bool anchorOnScan,
                                                std::string* modelFolder) {
  if (colmapPath_.empty()) {
    throw Error(
        "COLMAP was not found. Download it from https://colmap.github.io/install.html and set "
        "its folder in Settings (or put colmap on PATH).");
  }
  const SparseSettings& settings = project.sparse;
  const bool speedmap = settings.solver == SolverKind::Speedmap;
  const std::string frames = framesDir(project.folder);
  const std::string colmapFolder = project.colmapDir();
  const std::string dataset = datasetDir(project.folder);
  const std::string sparse = sparseDir(project);
  const std::string database = databasePath(project);
  const std::string lists = colmapFolder + "/lists";

  // Only names whose file exists are kept, because the size of this set is subtracted from the
  // files found: with 100 frames and 5 excluded names, one of them already deleted, 4 are
  // subtracted and 96 remain. Scan images cannot be excluded.
  std::set<std::string> excluded;
  const std::set<std::string> scanImages = project.scanImages();
  for (const std::string& name : project.excludedFrames) {
    if (!scanImages.count(name) && exists(frames + "/" + name)) excluded.insert(name);
  }
  const std::vector<std::string> everyFrame = imagesUnder(frames);
  std::int32_t imageCount =
      static_cast<std::int32_t>(everyFrame.size()) - static_cast<std::int32_t>(excluded.size());
  if (imageCount < 1) throw Error("There are no frames to solve. Run the Frames stage first.");
  if (imageCount < 3) throw Error("COLMAP needs at least 3 images.");
  std::vector<std::string> solvedFrames;
  for (const std::string& name : everyFrame) {
    if (!excluded.count(name)) solvedFrames.push_back(name);
  }
  if (!excluded.empty()) {
    const bool one = excluded.size() == 1;
    logLine(0, std::to_string(excluded.size()) + (one ? " frame" : " frames") +
                   " excluded in the Frames view " + (one ? "is" : "are") +
                   " left out of the solve");
  }

  // Must be decided before the deletions below, since it looks into folders they empty. The
  // dataset survives only when Speedmap is the solver, a model is there and the Speedmap text file
  // is not. The answer is needed again by finishSolve.
  const bool keepDataset = speedmap && !gs::colmap::findModel(dataset).empty() &&
                           !exists(speedmapTxtPath(project.folder));
  {
    std::error_code ignored;
    fs::remove(pathFromUtf8(database), ignored);
  }
  // An old model left here could be picked by chooseModel as if this solve had made it.
  removeAll(sparse);
  removeAll(project.depthReuseDir());
  if (!keepDataset) removeAll(dataset);
  createFolders(sparse);
  createFolders(dataset);

  // A copy, so that filtering and moving groups below leaves the project unchanged.
  std::vector<CameraGroup> groups = project.groups;
  if (!excluded.empty()) {
    std::vector<CameraGroup> kept;
    for (CameraGroup& group : groups) {
      // Scan groups pass through whole; the others lose their excluded images, and a group left
      // with none is dropped.
      if (group.kind != "scan") {
        std::erase_if(group.images, [&](const std::string& name) { return excluded.count(name); });
        std::erase_if(group.originals, [&](const auto& entry) { return excluded.count(entry.first); });
        if (group.images.empty()) continue;
      }
      kept.push_back(std::move(group));
    }
    groups = std::move(kept);
  }
  // Read before the stand-alone group is added below, because later steps must know whether the
  // project itself had groups.
  const bool hadGroups = !groups.empty();
  if (groups.empty() && !hasSubfolder(frames)) {
    groups.push_back(allFramesGroup(solvedFrames, project));
  }
  if (const std::optional<std::string> warning = strayPhotoWarning(groups)) logLine(2, *warning);

  SizeSplit split = splitBySize(std::move(groups), frames, settings.singleCamera, hadGroups);
  for (const auto& [level, text] : split.messages) logLine(level, text);
  groups = std::move(split.groups);
  // The group made up for the size check has served its purpose if all sizes agree. Clearing it
  // lets extraction take the plain path over the whole folder.
  if (!split.split && !hadGroups) groups.clear();

  bool thinned = false;
  if (speedmap) {
    const Thinning thinning = thinForSpeedmap(groups, imageCount, solvedFrames, project);
    if (thinning.step > 1) {
      thinned = true;
      // From here the thinned count is the total against which the images read and registered are
      // measured.
      imageCount = thinning.imageCount;
      logLine(0, thinning.message);
    }
  }

  // Separate extraction runs are needed as soon as one camera setup cannot serve all frames.
  // Folder cameras and differing models matter only with two or more groups, and each model is
  // compared with the first group's.
  bool perGroup = split.split || thinned;
  for (const CameraGroup& group : groups) {
    perGroup = perGroup || isFisheyeGroup(group);
    if (groups.size() >= 2) {
      perGroup = perGroup || group.cameraOfFolder ||
                 group.cameraModel != groups.front().cameraModel;
    }
  }

  if (perGroup) {
    const std::size_t count = groups.size();
    logLine(0, "Extracting features from " + std::to_string(imageCount) + " images in " +
                   std::to_string(count) + " camera groups");
    createFolders(lists);
    for (std::size_t i = 0; i < count; ++i) {
      char file[32];
      // File names count from 0 and messages from 1, so group00.txt belongs to "group 1/3".
      std::snprintf(file, sizeof file, "group%02zu.txt", i);
      const std::string list = lists + "/" + file;
      writeImageList(list, groups[i].images);
      const std::string position = std::to_string(i + 1) + "/" + std::to_string(count);
      logLine(0, "Group " + position + " " + kDash + " " + groups[i].name + " (" +
                     std::to_string(groups[i].images.size()) + " images)");
      extractFeatures(project, &groups[i], list, "Extracting features (group " + position + ")",
                      progress);
    }
  } else {
    // The list stays empty when nothing is excluded. Otherwise it is needed, because the excluded
    // files still lie in the frames folder.
    std::string list;
    if (!excluded.empty()) {
      createFolders(lists);
      list = lists + "/frames.txt";
      writeImageList(list, solvedFrames);
    }
    extractFeatures(project, nullptr, list, "Extracting features", progress);
  }

  // This count serves only the warning, so a database that cannot be read here does not stop the
  // solve.
  try {
    ColmapDatabase db(database);
    const auto read = static_cast<std::int32_t>(db.images().size());
    if (read < imageCount) {
      const std::int32_t lost = imageCount - read;
      logLine(2, "COLMAP read " + std::to_string(read) + " of " + std::to_string(imageCount) +
                     " frames: " + std::to_string(lost) +
                     (lost == 1 ? " frame was" : " frames were") +
                     " left out and cannot be placed.");
    }
  } catch (const std::exception&) {
  }

  // A copy, since the choice may change: without a tree, sequential matching goes on with only a
  // warning, while the vocab-tree matcher is replaced.
  Matcher matcher = settings.matcher;
  const std::string vocabTree = vocabTreePath(settings.vocabTreePath);
  if (matcher == Matcher::Sequential && vocabTree.empty()) {
    logLine(2, std::string("Loop closure is off ") + kDash +
                   " the vocabulary tree is missing from this build. Captures that circle back "
                   "to the start may not join up.");
  } else if (matcher == Matcher::VocabTree && vocabTree.empty()) {
    logLine(2, "The vocab-tree matcher needs a vocabulary tree file (Settings); using exhaustive.");
    matcher = Matcher::Exhaustive;
  }

  bool gpuMatched = false;
  if (settings.gpuMatching && gpu_) {
    try {
      match(project, matcher, vocabTree, progress);
      gpuMatched = true;
    } catch (const std::runtime_error& failure) {
      // A cancel must end the solve; without this rethrow it would start COLMAP's matcher instead.
      if (isCancelledError(failure)) throw;
      logLine(2, "GPU matching was not possible (" + std::string(failure.what()) + ") " + kDash +
                     " COLMAP matches instead.");
      // Removes what the failed attempt may have stored. Extraction is not repeated, so COLMAP's
      // matcher works from the features already in the database.
      clearDatabaseMatches(project);
    }
  }
  if (!gpuMatched) matchWithColmap(project, matcher, !vocabTree.empty(), vocabTree, progress);

  // Anchoring needs the features and matches but no mapper, so this path returns before any model
  // is built, and modelFolder is not used. The parameter hides the method of the same name, hence
  // the explicit this.
  if (anchorOnScan) {
    const std::string folder = this->anchorOnScan(project, progress);
    const ScanPlacement::Result placed =
        ScanPlacement::finish(project, folder, log_, progress, [this] { return isCancelled(); });
    return inTheScan(placed.views);
  }

  bool depmap = settings.solver == SolverKind::Depmap;
  if (depmap) {
    // The project's own model is tested too, since groups may be empty here and a group may differ
    // from the project.
    bool fisheye = settings.cameraModel == "OPENCV_FISHEYE";
    for (const CameraGroup& group : groups) fisheye = fisheye || isFisheyeGroup(group);
    if (fisheye) {
      logLine(2, std::string("Depmap does not take fisheye frames ") + kDash +
                     " its depth estimation expects ordinary lenses. Solving with COLMAP instead.");
      depmap = false;
    } else if (!depth::DepthModel::available()) {
      logLine(2, std::string("The depth model is missing from this build ") + kDash +
                     " solving with COLMAP instead.");
      depmap = false;
    }
  }

  bool globalMapper = false;
  if (settings.mapper == MapperKind::Global && !depmap) {
    globalMapper = hasCommand("global_mapper");
    if (!globalMapper) {
      logLine(2, "This COLMAP has no global mapper (it arrived in COLMAP 4); using the "
                 "incremental one.");
    }
  }
  // Runs before the mapper because it works on the database the mapper will read. It is skipped
  // when the intrinsics are known, and also when this COLMAP lacks the command.
  if (globalMapper && !project.knownIntrinsics && hasCommand("view_graph_calibrator")) {
    step("Calibrating cameras", {"view_graph_calibrator", "--database_path", database}, progress,
         {}, true, true);
  }

  std::vector<std::string> args = {globalMapper ? "global_mapper" : "mapper",
                                   "--database_path", database, "--image_path", frames,
                                   "--output_path", sparse};
  if (globalMapper) {
    args.push_back(option("global_mapper", {"GlobalMapper.track_required_tracks_per_view"}));
    args.push_back("50");
    if (speedmap) {
      args.insert(args.end(), {"--GlobalMapper.ba_num_iterations", "1",
                               "--GlobalMapper.ba_ceres_max_num_iterations", "30"});
    }
  }
  // Known intrinsics must come out as they went in, so bundle adjustment may not refine focal
  // length, principal point or distortion.
  if (project.knownIntrinsics) {
    const std::string prefix = globalMapper ? "--GlobalMapper." : "--Mapper.";
    args.insert(args.end(), {prefix + "ba_refine_focal_length", "0",
                             prefix + "ba_refine_principal_point", "0",
                             prefix + "ba_refine_extra_params", "0"});
  }
  if (!globalMapper) {
    // The setting goes by either of two names, so both are offered to option; its value must
    // follow as the next argument.
    args.push_back(option("mapper", {"Mapper.ba_global_frames_ratio", "Mapper.ba_global_images_ratio"}));
    args.push_back("1.4");
    args.insert(args.end(), {"--Mapper.ba_global_points_ratio", "1.4"});
  }
  // Snapshots are for the incremental mapper alone. Depmap is handed the callback directly below,
  // and the global mapper shows no live view.
  LiveView live(onModel && settings.liveView && !globalMapper && !depmap,
                colmapFolder + "/snapshots", onModel);
  live.start(*this, args, imageCount);

  if (globalMapper) logLine(0, "Solving cameras with the global mapper");
  Result result;
  result.imagesOffered = imageCount;
  std::mutex progressMutex;
  MapperProgress mapperProgress(imageCount);
  // A mapper failure is kept as text and not thrown, because a usable model may exist anyway or
  // the second attempt may succeed.
  std::string mapperFailure;
  if (depmap)
    runDepmap(project, progress, settings.liveView ? onModel : ModelCallback());
  else
    mapperFailure = runMapper(*this, args, imageCount, progressMutex, mapperProgress, progress);
  ModelChoice choice = chooseModel(sparse);
  // Success is judged by whether a model folder was found. The retry is only for GPU matches: if
  // COLMAP had matched already, the same matcher would run again on the same features.
  if (choice.folder.empty() && gpuMatched && !depmap) {
    logLine(2, std::string("COLMAP found no pair of images to start from with the GPU's matches ") +
                   kDash + " matching again with COLMAP's CPU matcher.");
    clearDatabaseMatches(project);
    // Emptied and created again so that the second choice sees only what the second run writes.
    removeAll(sparse);
    createFolders(sparse);
    matchWithColmap(project, matcher, !vocabTree.empty(), vocabTree, progress);
    mapperFailure = runMapper(*this, args, imageCount, progressMutex, mapperProgress, progress);
    choice = chooseModel(sparse);
  }
  // Stopped only now, so that the live view covers the retry as well.
  live.stop();

  if (choice.folder.empty()) {
    if (!mapperFailure.empty()) logLine(2, mapperFailure);
    throw Error(
        "COLMAP could not reconstruct the scene: it found no pair of images that share enough of "
        "the same features to start from, so no camera could be placed. Captures need 60-80% "
        "overlap between neighbouring views, steady movement and enough texture (not blank "
        "walls, sky or reflections).");
  }
  result.imagesRegistered = choice.registered;
  result.modelCount = choice.models;
  std::string registered = "Registered " + std::to_string(choice.registered) + " of " +
                           std::to_string(imageCount) + " images";
  if (choice.models >= 2) registered += " (largest of " + std::to_string(choice.models) + " models)";
  logLine(1, registered);
  // A partial model still counts as a result. Speedmap solves are exempt from this warning.
  if (choice.registered < imageCount / 2 && !speedmap) {
    logLine(2, "Fewer than half the images registered; the capture may lack overlap.");
  }
  return finishSolve(project, std::move(result), KeptModel{choice.folder, keepDataset, depmap},
                     progress, modelFolder);
}

}  // namespace vesk
