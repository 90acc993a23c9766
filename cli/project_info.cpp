// What the assistant learns about one project folder; it only reads.
#include "cli/mcp_resources.h"
#include "cli/mcp_server.h"
#include "core/project_file.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_database.h"
#include "files/colmap_model.h"
#include "files/project_files.h"
#include "files/splat_file.h"
#include "gs/train/checkpoint.h"
#include "scan/scan_record.h"
#include "solve/frames_of_views.h"
#include "solve/speedmap_check.h"

#include <filesystem>
#include <set>

namespace vesk {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The error_code overload keeps a path that cannot be checked from throwing: it reads as absent,
// and projectInfo leaves that output's key out. A folder of that name counts as existing too.
bool fileExists(const std::string& utf8Path) {
  std::error_code error;
  return fs::exists(pathFromUtf8(utf8Path), error);
}

// The switch and the detail are stored apart, and the detail outlives switching off, so the switch
// decides: off with a stored Medium reads "off". sizeOrOff does the same for focus sizes.
std::string detailOrOff(bool on, gs::MeshDetail detail) { return on ? gs::meshDetailName(detail) : "off"; }
std::string sizeOrOff(bool on, gs::FocusSize size) { return on ? gs::focusSizeName(size) : "off"; }

// Null stands for nothing to report, either no scan input or no scan record, and projectInfo then
// leaves "scan" out. The inputs are checked first, so a project without a scan reads no records.
json scanJson(const Project& project) {
  const auto scan = std::find_if(project.inputs.begin(), project.inputs.end(),
                                 [](const InputSource& i) { return i.kind == InputKind::Scan; });
  if (scan == project.inputs.end()) return nullptr;
  const std::vector<ScanRecord> records = readScanRecords(framesDir(project.folder));
  if (records.empty()) return nullptr;
  const ScanRecord& record = records.front();
  if (record.capture) {
    return {{"capture", record.capture->data},
            {"note", "A capture straight off an FJD scanner: its video was solved, then placed in "
                     "the scan by the scanner's trajectory; training starts from the LAS points "
                     "and depth."},
            {"source", record.source},
            {"video", record.capture->video}};
  }
  // The search above has already found a Scan input, so this is not the empty list that all_of
  // calls true. One scan and one video give false, and the note then speaks of the user's footage.
  const bool onlyScans = std::all_of(project.inputs.begin(), project.inputs.end(),
                                     [](const InputSource& i) { return i.kind == InputKind::Scan; });
  return {{"note", onlyScans ? "Placed by the scan, with no camera solve; training starts from "
                               "the scan's points and depth."
                             : "The user's footage was placed among the scanner's photos and "
                               "trains in the scan's coordinates."},
          {"source", record.source},
          {"views", record.views.size()}};
}

// Finds the frames without a camera by difference: names in the Speedmap database that the sparse
// model lacks. Null means there is no model; a read that throws is left for projectInfo to catch.
json speedmapJson(const Project& project) {
  const std::string model = findSparseModel(project.folder);
  if (model.empty()) return nullptr;
  const gs::colmap::Reconstruction reconstruction = gs::colmap::readReconstruction(model, true);
  std::set<std::string> registered;
  for (const auto& image : reconstruction.images) registered.insert(image.name);
  ColmapDatabase database(utf8FromPath(pathFromUtf8(speedmapDir(project.folder)) / "database.db"));
  std::vector<std::string> names;
  for (const auto& image : database.images()) names.push_back(image.name);
  std::sort(names.begin(), names.end());
  std::set<std::string> missing;
  for (const std::string& name : names)
    if (!registered.count(name)) missing.insert(name);
  // With a.jpg, b.jpg and c.jpg in the database and a.jpg and c.jpg in the model, images is 3,
  // placed is 2 and unplaced is built from b.jpg alone. Positions are flat x, y, z values, so 3000
  // of them are 1000 points.
  return {{"images", names.size()},
          {"note", hasSpeedmapDataset(project)
                       ? "A check of coverage for testing: the scene was trained from its rough "
                         "cameras, so it is softer than a full solve's."
                       : "A check of coverage for testing: the project's full solve was kept."},
          {"placed", registered.size()},
          {"points", reconstruction.points.positions.size() / 3},
          {"unplaced", runsOfMissingFrames(missing, names)}};
}

// The keys are the argument names parseSettingsArguments reads, so an assistant can match what it
// sees to what it may send. Rename one in both places.
json settingsSummary(const Project& project) {
  const SparseSettings& s = project.sparse;
  const TrainingSettings& t = project.training;
  json summary = {{"solver", solverName(s.solver)},
                  {"mapper", s.mapper == MapperKind::Global ? "global" : "incremental"},
                  {"dense_focus", sizeOrOff(s.denseFocus, s.denseFocusSize)},
                  {"auto_mask", project.ingest.autoMask},
                  {"lens_edges", s.lensEdges},
                  {"scan_training", scanTrainingName(s.scanTraining)},
                  {"depth_guidance", t.depthGuidance},
                  {"normal_guidance", t.normalGuidance},
                  {"fine_growth", t.fineGrowth},
                  {"occlusion_growth", t.occlusionGrowth},
                  {"paced_growth", t.pacedGrowth},
                  {"antialiasing", t.antialiasing},
                  {"exposure_compensation", t.exposureCompensation},
                  {"camera_refinement", t.cameraRefinement},
                  {"sharper_growth", t.sharperGrowth},
                  {"local_tone", t.localTone},
                  {"cleanup", t.cleanup},
                  {"background", backgroundName(t.backgroundMode)},
                  {"focus", sizeOrOff(t.focusRegion, t.focusSize)},
                  {"checkpoint", t.saveCheckpoint},
                  {"collider", detailOrOff(t.exportCollider, t.colliderDetail)},
                  {"textured_mesh", detailOrOff(t.exportTexturedMesh, t.texturedMeshDetail)}};
  if (t.exportTexturedMesh) summary["texture_size"] = t.textureSize;
  // Only adjustments away from neutral are listed: exposure 0.5 with the rest at 0 adds exposure
  // alone, so a missing key means 0.
  const std::pair<const char*, double> look[] = {{"exposure", t.sceneExposure},
                                                 {"temperature", t.sceneTemperature},
                                                 {"tint", t.sceneTint},
                                                 {"contrast", t.sceneContrast},
                                                 {"saturation", t.sceneSaturation}};
  for (const auto& [name, value] : look)
    if (value != 0.0) summary[name] = value;
  if (!t.sceneMatchPhoto.empty()) summary["match_photo"] = t.sceneMatchPhoto;
  return summary;
}

}  // namespace

// A project that will not load ends the call with Failure. The later reads of the model, scan
// record, ply header and Speedmap database are each caught on their own, so a broken one costs
// only its own keys.
json Server::projectInfo(const std::string& folder) {
  Project project;
  try {
    project = loadProject(folder);
  } catch (const std::exception& error) {
    throw Failure{error.what()};
  }
  // Set before the project is handed on, since scanJson and speedmapJson build their paths from
  // project.folder. The folder asked for replaces whatever loading put there.
  project.folder = folder;
  const ProjectFiles files = findProjectFiles(project);

  // frames is 0 for an external dataset, whatever findProjectFiles counted, and a technique other
  // than MCMC reads "vanilla".
  json info = {{"project", folder},
               {"name", project.name},
               {"frames", project.externalDataset.empty() ? files.frames : 0},
               {"has_reconstruction", files.hasReconstruction},
               {"registered_images", files.registeredImages},
               {"iterations", project.training.iterations},
               {"technique", project.training.technique == gs::Technique::MCMC ? "mcmc" : "vanilla"},
               {"settings", settingsSummary(project)}};
  if (!project.inputs.empty()) {
    json inputs = json::array();
    for (const InputSource& input : project.inputs)
      inputs.push_back({{"kind", inputKindName(input.kind)}, {"path", input.path}});
    info["inputs"] = std::move(inputs);
  }
  if (!project.externalDataset.empty()) info["external_dataset"] = project.externalDataset;

  if (files.hasReconstruction) {
    try {
      const std::string model = gs::colmap::findModel(project.datasetReady());
      std::vector<std::string> names;
      for (const auto& image : gs::colmap::readReconstruction(model, false).images)
        names.push_back(image.name);
      const auto [frames, views] = countFramesAndViews(names);
      // One frame can train as several views, such as 40 frames cut into 200. Both counts are
      // given only then; equal counts would add nothing to registered_images.
      if (frames < views) {
        info["registered_frames"] = frames;
        info["training_views"] = views;
      }
    } catch (const std::exception&) {
      // a model that cannot be read leaves the frame count out
    }
  }
  try {
    if (json scan = scanJson(project); !scan.is_null()) info["scan"] = std::move(scan);
  } catch (const std::exception&) {
  }

  const std::string ply = scenePlyPath(folder);
  if (fileExists(ply)) {
    info["ply"] = ply;
    try {
      std::uint64_t count = 0;
      bool isSplat = false;
      if (gs::readPlyHeader(ply, count, isSplat)) info["splats"] = count;
    } catch (const std::exception&) {
      // an unreadable header keeps "ply" and leaves the count out
    }
  }
  // At this level "collider" is the path of a file that exists, while the one inside settings is
  // the detail asked for, so either can be present without the other being on.
  if (fileExists(sceneSplatPath(folder))) info["splat"] = sceneSplatPath(folder);
  if (fileExists(sceneGlbPath(folder))) info["texturedMesh"] = sceneGlbPath(folder);
  if (fileExists(colliderPath(folder))) info["collider"] = colliderPath(folder);
  // The step and technique come from the checkpoint's own header, so they can differ from the
  // project's present settings. A stored technique of 0 is vanilla and any other value mcmc.
  const gs::CheckpointInfo checkpoint = gs::readCheckpointInfo(checkpointPath(folder));
  if (checkpoint.valid) {
    info["checkpoint"] = checkpointPath(folder);
    info["checkpoint_step"] = checkpoint.header.step;
    info["checkpoint_technique"] = checkpoint.header.technique != 0 ? "mcmc" : "vanilla";
  }
  if (fileExists(trainingLogPath(folder))) {
    info["training_log"] = trainingLogPath(folder);
    readHeldOutQuality(trainingLogPath(folder), info);
  }
  if (project.sparse.solver == SolverKind::Speedmap) {
    try {
      if (json speedmap = speedmapJson(project); !speedmap.is_null()) info["speedmap"] = std::move(speedmap);
    } catch (const std::exception&) {
      // a Speedmap database that cannot be opened leaves the check out
    }
  }
  return info;
}

}  // namespace vesk
