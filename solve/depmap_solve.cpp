// Depmap, the system's own camera solve: the depth model places the cameras through the
// depth-seeded mapper while COLMAP refines the lens between rounds, completes the tracks and
// makes the final adjustment.
#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/technique.h"
#include "core/text.h"
#include "depth/depmap_mapper.h"
#include "depth/depth_model.h"
#include "depth/depth_outputs.h"
#include "depth/depth_reuse.h"
#include "files/colmap_model.h"
#include "files/colmap_observations.h"
#include "solve/camera_checks.h"
#include "solve/depmap_model_files.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

namespace vesk {

namespace {

namespace fs = std::filesystem;

void emptyFolder(const std::string& folder) {
  // Errors are dropped here, so a folder that could not be made shows only when a later step uses
  // it.
  std::error_code ignored;
  fs::remove_all(pathFromUtf8(folder), ignored);
  fs::create_directories(pathFromUtf8(folder), ignored);
}

// Keyed by image id, the same id writeDepmapModel wrote, so that poses read back from COLMAP find
// their images in the mapper.
std::map<std::uint32_t, depth::Pose> imagePoses(const gs::colmap::Reconstruction& model) {
  std::map<std::uint32_t, depth::Pose> poses;
  for (const gs::colmap::Image& image : model.images)
    poses[image.id] = {depth::rotationFromQuaternion({image.qw, image.qx, image.qy, image.qz}), {image.tx, image.ty, image.tz}};
  return poses;
}

std::set<std::uint32_t> implausibleLensCameras(const depth::DepmapMapper& mapper, const gs::colmap::Reconstruction& model) {
  std::set<std::uint32_t> bad;
  for (const auto& [id, camera] : model.cameras) {
    const auto own = mapper.cameras.find(id);
    if (own == mapper.cameras.end()) continue;
    // The new parameters are judged against the mapper's own lens model and image size. A camera
    // the mapper does not have is skipped, not reported as bad.
    if (!lensIsPlausible(own->second.model, own->second.width, own->second.height, camera.params)) bad.insert(id);
  }
  return bad;
}

// A model that cannot be read counts as having no implausible lens, so a read failure alone does
// not set off another final adjustment.
bool hasImplausibleLens(const std::string& folder) {
  try {
    const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(folder, false);
    for (const auto& [id, camera] : model.cameras) {
      if (!lensIsPlausible(camera.modelId, static_cast<int>(camera.width), static_cast<int>(camera.height), camera.params))
        return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// The points for a preview, leaving out those placed from depth while the cameras spread as far
// as they look; nothing when the model's own points serve.
std::optional<gs::colmap::Points> previewPoints(const depth::DepmapMapper& mapper) {
  bool anyFromDepth = false;
  std::vector<depth::D3> measured;
  for (const auto& point : mapper.points) {
    if (!point.alive) continue;
    if (point.fromDepth) anyFromDepth = true;
    else measured.push_back(point.position);
  }
  std::vector<depth::D3> centres;
  for (const auto& image : mapper.images)
    if (image.pose) centres.push_back(image.pose->centre());
  // The negated comparison also sends a NaN ratio to nullopt. With at least one alive point from
  // depth, a ratio of 2.9 goes on to the filtered list, while 3.0 returns nothing and the caller
  // shows the model's own points.
  if (!anyFromDepth || !(depth::cameraSpread(centres, measured) < 3.0)) return std::nullopt;
  gs::colmap::Points points;
  for (const auto& point : mapper.points) {
    if (!point.alive || point.fromDepth) continue;
    points.positions.insert(points.positions.end(), {static_cast<float>(point.position.x), static_cast<float>(point.position.y),
                                                     static_cast<float>(point.position.z)});
    points.colours.insert(points.colours.end(), point.colour.begin(), point.colour.end());
  }
  return points;
}

// Names an image by its path below the frames folder, with forward slashes on every platform. With
// frames at p/frames, p/frames/a/1.jpg becomes a/1.jpg. An image outside the folder, such as
// p/other/1.jpg, would start with "..", so only its file name, 1.jpg, is used.
std::string relativeImageName(const std::string& frames, const std::string& image) {
  const fs::path relative = pathFromUtf8(image).lexically_normal().lexically_relative(pathFromUtf8(frames).lexically_normal());
  if (!relative.empty() && *relative.begin() != "..") {
    std::string name = utf8FromPath(relative);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  }
  return utf8FromPath(pathFromUtf8(image).filename());
}

}  // namespace

void ColmapRunner::runDepmap(const Project& project, const Progress& progress, const ModelCallback& onModel) {
  const auto say = [this](std::int32_t level, const std::string& text) { logLine(level, text); };
  say(0, "Depmap: placing cameras with depth");
  const auto start = std::chrono::steady_clock::now();
  const std::string colmapFolder = project.colmapDir();
  // Three scratch models live below this folder: in is what the mapper writes, out is COLMAP's
  // adjustment of it in a round, and triangulated is the model with completed tracks. Only the
  // final adjustment writes to sparse/0.
  const std::string work = utf8FromPath(pathFromUtf8(colmapFolder) / "depmap");
  const std::string in = utf8FromPath(pathFromUtf8(work) / "in");
  const std::string out = utf8FromPath(pathFromUtf8(work) / "out");
  const std::string triangulated = utf8FromPath(pathFromUtf8(work) / "triangulated");
  const std::string finalModel = utf8FromPath(pathFromUtf8(sparseDir(project)) / "0");
  const std::string reuse = project.depthReuseDir();
  const std::string frames = framesDir(project.folder);
  {
    std::error_code ignored;
    fs::remove_all(pathFromUtf8(work), ignored);
  }
  // Declared after leftovers of an earlier run are gone; from here the scratch models are removed
  // on a normal return and on a throw alike.
  ScopedFolderRemoval removeWork(work);

  // Options this COLMAP does not list are left out, so that another version still runs.
  const auto addBundleOption = [this](std::vector<std::string>& args, const std::string& name, bool on) {
    if (!hasOption("bundle_adjuster", name)) return;
    args.push_back("--" + name);
    args.push_back(on ? "1" : "0");
  };
  // Kept depth serves only the dataset of a solve that finished: a failed or cancelled one
  // leaves none behind.
  struct DropKeptDepthUnlessDone {
    std::string folder;
    bool done = false;
    ~DropKeptDepthUnlessDone() {
      if (done) return;
      std::error_code ignored;
      fs::remove_all(pathFromUtf8(folder), ignored);
    }
  } keptDepth{reuse};

  depth::DepthModel model = depth::DepthModel::open();
  say(0, "Depmap runs on the " + model.deviceName());
  depth::DepmapMapper mapper;
  {
    std::error_code ignored;
    // Depth kept by an earlier solve must not be taken for this one's, so the folder is emptied
    // before the first estimate is stored.
    fs::remove_all(pathFromUtf8(reuse), ignored);
  }
  if (progress) progress("Depmap \xC2\xB7 estimating depth", 0.0);
  const auto cancelled = [this] { return isCancelled(); };
  {
    // The block ends the database object's life before point_triangulator is started on the same
    // file.
    ColmapDatabase database(databasePath(project));
    mapper.fromDatabase(
        database, frames,
        [&](const std::string& path, double) {
          depth::DepthEstimate estimate = model.estimateFile(path);
          if (const std::string notice = model.takeNotice(); !notice.empty()) say(2, notice);
          try {
            depth::DepthReuse::keep(reuse, estimate, relativeImageName(frames, path));
          } catch (const std::exception&) {
            // Only the dataset's maps lose the kept depth; the solve uses the estimate as it is.
          }
          // The mapper gets its depth map from the estimate in memory, so it does not depend on
          // whether the copy for the dataset could be stored.
          return depth::toDepthMap(estimate, std::nullopt);
        },
        [&](int index, int count) {
          if (progress)
            progress("Depmap \xC2\xB7 estimating depth " + std::to_string(index + 1) + "/" + std::to_string(count),
                     static_cast<double>(index) / std::max(count, 1));
        },
        cancelled);
  }
  const int total = static_cast<int>(mapper.images.size());
  say(0, "Depmap: depth for " + std::to_string(total) + " images");
  if (!mapper.lensFocals.empty()) {
    std::vector<double> focals;
    for (const auto& [id, f] : mapper.lensFocals) focals.push_back(f);
    std::sort(focals.begin(), focals.end());
    // With an even number of lenses this takes the upper of the two middle values: 1000 and 1200
    // give 1200. It is used only in the log line.
    const long median = std::lround(focals[focals.size() / 2]);
    say(0, "Depmap: " + (focals.size() == 1 ? std::string("the lens starts") : std::to_string(focals.size()) + " lenses start") +
               " from the depth model's focal length, not COLMAP's guess (median " + std::to_string(median) + " px)");
  }

  // True when there are more cameras than half the images: 6 cameras for 10 images pass, 5 do not.
  // Each lens is then seen by few images, so focal length waits for 20 registered images instead
  // of 3, and distortion for 60 instead of 10.
  const bool manyLenses = static_cast<int>(mapper.cameras.size()) > total / 2;
  const int focalThreshold = manyLenses ? 20 : 3;
  const int distortionThreshold = manyLenses ? 60 : 10;
  // Both of these only ever tighten: distortionHeld is not reset and held is not emptied. They
  // outlast the mapping rounds and also decide what the triangulator and the final adjustment may
  // refine.
  bool distortionHeld = false;
  std::set<std::uint32_t> held;

  // Adjusts the model that refineLens has written to the in folder and returns the result. The in
  // folder is left as it was, so a second call starts again from the unadjusted model; out is
  // emptied so that nothing of the first attempt remains.
  const auto adjustLens = [&](bool refineDistortion) {
    emptyFolder(out);
    const int registered = mapper.registeredCount();
    std::vector<std::string> args = {"bundle_adjuster", "--input_path", in, "--output_path", out};
    // Counts all registered images, not those of one camera: with a threshold of 20, the focal
    // length stays fixed at 19 images and is refined at 20.
    addBundleOption(args, "BundleAdjustment.refine_focal_length", registered >= focalThreshold);
    addBundleOption(args, "BundleAdjustment.refine_extra_params", refineDistortion);
    addBundleOption(args, "BundleAdjustment.refine_principal_point", false);
    // The iteration limit has a different name depending on the installed COLMAP, so both are
    // offered and the listed one is taken.
    args.push_back(option("bundle_adjuster", {"BundleAdjustmentCeres.max_num_iterations", "BundleAdjustment.max_num_iterations"}));
    args.push_back("50");
    step("Depmap \xC2\xB7 " + std::to_string(registered) + " of " + std::to_string(total) + " images registered", args,
         progress, {}, false, false);
    return gs::colmap::readReconstruction(out, false);
  };
  // The mapper calls this between its rounds. It writes the current model, lets COLMAP adjust it,
  // and feeds the plausible lenses, the poses and the point positions back, so the next round
  // builds on adjusted cameras.
  const auto refineLens = [&](depth::DepmapMapper& m) {
    writeDepmapModel(m, in);
    emptyFolder(out);
    const int registered = m.registeredCount();
    bool refineDistortion = registered >= distortionThreshold && !distortionHeld;
    gs::colmap::Reconstruction adjusted = adjustLens(refineDistortion);
    std::set<std::uint32_t> bad = implausibleLensCameras(m, adjusted);
    // Distortion is the first suspect when a lens turns implausible, so the round is repeated
    // without it. The check runs again because the focal length alone can still give a bad lens.
    // If distortion was already fixed, there is nothing to repeat.
    if (!bad.empty() && refineDistortion) {
      distortionHeld = true;
      say(0, "Depmap: refining lens distortion at " + std::to_string(registered) + " images gave a lens no real one has " +
                 "\xE2\x80\x94 distortion is held from here on");
      adjusted = adjustLens(false);
      bad = implausibleLensCameras(m, adjusted);
    }
    std::map<std::uint32_t, std::vector<double>> lenses;
    for (const auto& [id, camera] : adjusted.cameras) {
      if (!m.cameras.count(id)) continue;
      // A bad lens is left out of what the mapper receives, so no implausible values are passed on
      // for it, while the poses and points of the same adjustment are still applied. One bad round
      // keeps the camera in held even if later rounds give it a plausible lens.
      if (bad.count(id)) held.insert(id);
      else lenses[id] = camera.params;
    }
    std::map<std::int32_t, depth::D3> positions;
    for (const auto& [id, xyz] : gs::colmap::readPoints(out))
      positions[static_cast<std::int32_t>(id) - 1] = {xyz[0], xyz[1], xyz[2]};
    m.applyAdjustedModel(lenses, imagePoses(adjusted), positions);
    if (!onModel) return;
    // The mapper already has its adjustment at this point, so a preview that cannot be read or
    // shown costs only the preview. previewPoints has to run after applyAdjustedModel, so that its
    // positions belong to the poses in out.
    try {
      if (const std::optional<gs::colmap::Points> points = previewPoints(m)) {
        gs::colmap::Reconstruction preview = gs::colmap::readReconstruction(out, false);
        // Cameras and images come from COLMAP's result, and only the points are swapped for the
        // filtered ones.
        preview.points = *points;
        onModel(preview);
      } else {
        onModel(gs::colmap::readReconstruction(out, true));
      }
    } catch (const std::exception&) {
    }
  };
  mapper.run(refineLens,
             [&](int, int) {
               const int registered = mapper.registeredCount();
               if (progress)
                 progress("Depmap \xC2\xB7 " + std::to_string(registered) + " of " + std::to_string(total) + " images registered",
                          static_cast<double>(registered) / std::max(total, 1));
             },
             cancelled);

  if (!held.empty()) {
    // One shared lens and many separate ones fail for different reasons, so the advice differs.
    // Either way the solve goes on, with the intrinsics fixed in the steps below.
    say(2, mapper.cameras.size() == 1
               ? "Depmap: the lens every image shares came out of an adjustment with values no real one has, and is held at "
                 "its last sane values. Too few images placed to pin it down is the likelier cause: for photos rather than "
                 "video, the Exhaustive matcher finds more of the matches that place them."
               : "Depmap: " + std::to_string(held.size()) +
                     " camera(s) came out of an adjustment with a lens no real one has, and were held at their last sane "
                     "values. With Single camera off each image's lens is solved from its own points; for photos from one "
                     "camera, turn Single camera on.");
  }
  say(0, "Depmap: " + std::to_string(mapper.registeredCount()) + " of " + std::to_string(total) +
             " images placed; completing tracks");
  // The in folder still holds the state before the last adjustment, because refineLens writes it
  // first and applies the result afterwards. It has to be written again from the mapper.
  writeDepmapModel(mapper, in);
  fs::create_directories(pathFromUtf8(triangulated));
  // With --clear_points 0 the triangulator builds on the points the mapper placed instead of
  // starting without any.
  std::vector<std::string> triangulate = {"point_triangulator", "--database_path", databasePath(project), "--image_path",
                                          frames, "--input_path", in, "--output_path", triangulated, "--clear_points", "0"};
  // COLMAP 3.8 keeps the cameras fixed in the triangulator and has no such option.
  if (hasOption("point_triangulator", "refine_intrinsics")) {
    triangulate.push_back("--refine_intrinsics");
    // Once distortion or any camera has been held, letting the triangulator refine the intrinsics
    // could bring back the values that were turned down.
    triangulate.push_back(distortionHeld || !held.empty() ? "0" : "1");
  }
  step("Depmap \xC2\xB7 completing the model", triangulate, progress, {}, false, true);

  // Putting points back is an addition to a model that is already complete, so a failure here is
  // logged as a warning and the final adjustment uses the triangulated model as it stands.
  try {
    const gs::colmap::Reconstruction done = gs::colmap::readReconstruction(triangulated, false);
    std::map<std::uint32_t, std::vector<double>> plausible;
    for (const auto& [id, camera] : done.cameras) {
      const auto own = mapper.cameras.find(id);
      // Cameras with an implausible lens are left out of the map that pointsLeftOut works from.
      if (own != mapper.cameras.end() && lensIsPlausible(own->second.model, own->second.width, own->second.height, camera.params))
        plausible[id] = camera.params;
    }
    const std::vector<gs::colmap::PointRecord> list = gs::colmap::readPointList(triangulated);
    const std::map<std::uint32_t, depth::Pose> poses = imagePoses(done);
    std::vector<depth::D3> centres;
    for (const auto& [id, pose] : poses) centres.push_back(pose.centre());
    std::vector<depth::D3> positions;
    for (const auto& point : list) positions.push_back({point.x, point.y, point.z});
    const double ratio = depth::cameraSpread(centres, positions);
    // A ratio of 2.4 is logged as "2.4 to 1" and no depth points return, since the cameras lie far
    // enough apart for triangulation to measure the scene. At 3.0 and above they are put back.
    if (ratio < 3.0) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f", ratio);
      say(0, std::string("Depmap: the cameras spread as far as they look (") + text +
                 " to 1), so triangulation measures this capture; points placed from depth alone are not put back");
    } else {
      // The points go into the triangulated folder itself, because that is the input of the final
      // adjustment. Adding them after it would leave them out of the adjustment.
      const int added = gs::colmap::addPointsBinary(triangulated, mapper.pointsLeftOut(plausible, poses, list));
      say(0, added < 1 ? std::string("Depmap: triangulation kept every point placed from depth")
                       : "Depmap: kept " + std::to_string(added) +
                             " points placed from depth that triangulation leaves out \xE2\x80\x94 seen from viewpoints too "
                             "close together to measure them");
    }
  } catch (const std::exception& error) {
    say(2, std::string("Depmap: could not add back the points placed from depth that triangulation leaves out (") +
               error.what() + ")");
  }

  fs::create_directories(pathFromUtf8(finalModel));
  // Reads triangulated and writes finalModel, so it can be run again with other settings from the
  // same starting point.
  const auto adjustFinal = [&](bool refineFocal, bool refineDistortion) {
    std::vector<std::string> args = {"bundle_adjuster", "--input_path", triangulated, "--output_path", finalModel};
    addBundleOption(args, "BundleAdjustment.refine_principal_point", false);
    addBundleOption(args, "BundleAdjustment.refine_focal_length", refineFocal);
    addBundleOption(args, "BundleAdjustment.refine_extra_params", refineDistortion);
    step("Depmap \xC2\xB7 completing the model", args, progress, {}, false, true);
  };
  // Any held camera fixes both focal length and distortion for all cameras, as the options apply
  // to the whole run. If only distortion was held and no camera was, the focal length is still
  // refined.
  adjustFinal(held.empty(), !distortionHeld && held.empty());
  // With the lens fixed, the second run keeps the lens of the triangulated model. It is worth
  // doing only when that lens is plausible itself; otherwise it would just carry the bad values
  // over.
  if (hasImplausibleLens(finalModel) && !hasImplausibleLens(triangulated)) {
    say(0, "Depmap: the last adjustment gave the lens values no real one has \xE2\x80\x94 adjusted again with the lens held "
           "where Depmap left it");
    adjustFinal(false, false);
  }
  if (onModel) {
    try {
      onModel(gs::colmap::readReconstruction(finalModel, true));
    } catch (const std::exception&) {
    }
  }
  // Set only after the last step that can end the solve with an exception. Until then a throw,
  // including "Cancelled", removes the kept depth; from here it stays for writeDepmapOutputs.
  keptDepth.done = true;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  say(0, "Depmap finished in " + std::to_string(static_cast<long long>(seconds + 0.5)) + " s");
}

// Needs the solved model in sparse/0 and the finished dataset, because the kept depth is matched
// from one to the other. Where kept depth serves an image it is used, and the depth model is left
// with the rest.
std::int32_t ColmapRunner::writeDepmapOutputs(const Project& project, const Progress& progress) {
  logLine(0, "Depmap: depth maps for the dataset");
  const std::string dataset = datasetDir(project.folder);
  const std::string modelFolder = gs::colmap::findModel(dataset);
  std::optional<float> focus;
  if (project.sparse.denseFocus) focus = gs::focusSizeScale(project.sparse.denseFocusSize);
  const std::string reuseFolder = project.depthReuseDir();
  // The kept depth serves one call: the folder goes when this returns or throws, and a later call
  // would find none and work without reuse.
  ScopedFolderRemoval removeReuse(reuseFolder);
  std::optional<depth::DepthReuse> index;
  std::error_code error;
  if (fs::is_directory(pathFromUtf8(reuseFolder), error)) {
    try {
      // If the two models cannot be matched up, index stays empty, reuse stays an empty function
      // and the maps are made without kept depth.
      index.emplace(utf8FromPath(pathFromUtf8(sparseDir(project)) / "0"), modelFolder);
    } catch (const std::exception&) {
    }
  }
  int hits = 0;
  int misses = 0;
  std::function<std::optional<depth::DepthMap>(const std::string&)> reuse;
  if (index) {
    reuse = [&](const std::string& name) {
      std::optional<depth::DepthMap> map = index->depthFor(reuseFolder, name);
      // An empty result counts as a miss and is returned as it is, which tells writeDepthOutputs
      // that no kept depth exists for this image.
      ++(map ? hits : misses);
      return map;
    };
  }
  const depth::DepthOutputPaths paths{modelFolder, gs::colmap::imagesFolder(dataset),
                                      utf8FromPath(pathFromUtf8(dataset) / "depths"),
                                      utf8FromPath(pathFromUtf8(dataset) / "normals")};
  const std::int32_t count = depth::writeDepthOutputs(
      paths, project.sparse.densePoints,
      [&](const std::string& text, double fraction) {
        if (progress) progress("Depmap \xC2\xB7 " + text, fraction);
      },
      [this] { return isCancelled(); }, 300000, focus, [this](const std::string& text) { logLine(0, text); }, reuse);
  // Without a single hit nothing is logged about reuse, even if lookups missed.
  if (hits > 0) {
    logLine(0, "Depmap: " + std::to_string(hits) +
                   " of the dataset's depth maps made from the solve's, through the solved lens, not by the depth model again" +
                   (misses >= 1 ? "; " + std::to_string(misses) + " by it again" : std::string()));
  }
  // The point count is mentioned only when dense points were asked for, but it is returned either
  // way.
  logLine(1, "Depmap: wrote dataset/depths and depth_params.json" +
                 (project.sparse.densePoints ? "; " + std::to_string(count) + " dense points added for training" : std::string()));
  return count;
}

}  // namespace vesk
