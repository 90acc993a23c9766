/*
 * Turns the project's inputs into a folder of frames and the camera groups that describe them.
 * Inputs are checked first, and only then is the old folder emptied. Each input then goes one of
 * three ways: an FJD capture through its video, a scan through its panoramas, anything else
 * straight to the extractor; the first two also write a ScanRecord. Masks are found once all
 * groups are known. The groups, intrinsics and lens size reach the project in one update at the
 * end, after a last test for cancelling, so a run that throws doesn't store them.
 */
#include "pipeline/pipeline.h"

#include "core/log_store.h"
#include "core/preferences.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "depth/auto_masker.h"
#include "ingest/frame_extractor.h"
#include "core/ingest_error.h"
#include "ingest/input_classification.h"
#include "ingest/video_info.h"
#include "pipeline/camera_groups.h"
#include "pipeline/rig_masks.h"
#include "core/fjd_capture.h"
#include "ingest/frame_naming.h"
#include "scan/e57_file.h"
#include "scan/fjd_capture_data.h"
#include "scan/fjd_capture_files.h"
#include "scan/las_file.h"
#include "scan/scan_panorama_views.h"
#include "scan/scan_record.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vesk {

namespace {

// Seconds of footage: how the frame target is shared out among several inputs.
double inputWeight(const InputSource& input) {
  // Photos and scans weigh nothing, and neither does a dual fisheye input that is a folder instead
  // of a video file.
  const bool footage = input.kind == InputKind::Video || input.kind == InputKind::Video360 ||
                       input.kind == InputKind::DualFisheye;
  if (!footage) return 0.0;
  std::error_code ignored;
  if (input.kind == InputKind::DualFisheye &&
      std::filesystem::is_directory(pathFromUtf8(input.path), ignored))
    return 0.0;
  const std::optional<VideoInfo> info = tryProbeVideo(input.path);
  // The floor keeps a video that can't be probed, or reports no length, from weighing 0 like
  // photos. Videos of 90 s and 30 s beside a photo folder weigh 90, 30 and 0, a total of 120.
  return std::max(0.001, info ? info->duration : 0.0);
}

constexpr std::uint64_t kFewPanoramas = 20;
constexpr const char* kScanDepthGuidance = "Depth guidance on: the scan's own depth guides training";

// "<points>: 1,234 points. <data>: the scanner's trajectory, 812 poses over 95 s (FJD Trion P2, 1.4)"
std::string captureSummary(const FJDCapture::Files& parts, const FJDCapture::Data& data,
                           std::uint64_t pointCount) {
  // The time between the first and last pose. An empty trajectory has neither, so it counts as 0
  // and shows as "0 s".
  const double span = data.trajectory.empty()
                          ? 0.0
                          : data.trajectory.back().time - data.trajectory.front().time;
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.0f s", span);
  std::string text = FJDCapture::leafName(parts.pointsPath) + ": " + withThousands(pointCount) +
                     " points. " + FJDCapture::leafName(parts.dataPath) +
                     ": the scanner's trajectory, " + std::to_string(data.trajectory.size()) +
                     " poses over " + seconds;
  // The product is shown in capitals, "p2" as "P2". The version appears only inside the product's
  // brackets, so without a product it is left out.
  if (data.productType && !data.productType->empty()) {
    std::string product = *data.productType;
    std::transform(product.begin(), product.end(), product.begin(), [](unsigned char c) {
      return static_cast<char>(std::toupper(c));
    });
    text += " (FJD Trion " + product;
    if (data.version && !data.version->empty()) text += ", " + *data.version;
    text += ")";
  }
  return text;
}

}  // namespace

void Pipeline::runFrames(const Project& project) {
  if (project.inputs.empty()) throw std::runtime_error("The project has no input media.");
  for (const InputSource& input : project.inputs) {
    // All inputs are tested before any work starts, so a bad last input doesn't cost the old
    // frames.
    if (const std::optional<std::string> problem = videoInputProblem(input))
      throw std::runtime_error(*problem);
  }
  // A scan trains from pictures: its panoramas (E57) or the video filmed with it (an FJD
  // capture). Points alone are refused before the old frames go.
  for (const InputSource& input : project.inputs) {
    if (input.kind != InputKind::Scan || isFjdCapture(input) || lowerExtension(input.path) == ".e57")
      continue;
    throw std::runtime_error(FJDCapture::pointsOnlyMessage(fileNameOf(input.path)));
  }

  FrameExtractor extractor(log_, preferences_ ? preferences_->ffmpegPath : std::string(),
                           &cancel_);
  IngestSettings settings = project.ingest;
  // A local copy of the settings is changed, so the project keeps the user's choice even when blur
  // rejection is off for these inputs.
  settings.blurRejection = settings.blurRejection && startsWithVideo(project.inputs);

  // Exclusions name frames; the folder is refilled with the same names for other pictures, so
  // they go with the old frames, before any of those is removed.
  updateProject([](Project& open) {
    open.excludedFrames.clear();
    open.solveExcludedFrames.reset();
  });
  const std::string frames = framesDir(project.folder);
  {
    // A failed removal is let pass, but without the folder nothing can be written, so failing to
    // create it ends the stage. A folder that still exists is no error.
    std::error_code ignored;
    std::filesystem::remove_all(pathFromUtf8(frames), ignored);
    std::error_code error;
    std::filesystem::create_directories(pathFromUtf8(frames), error);
    if (error) throw IngestError("Could not create " + frames + ": " + error.message());
  }

  const bool several = project.inputs.size() > 1;
  // Weighed in a pass of their own, because the share of the first input already needs the total
  // of them all.
  std::vector<double> weights;
  double totalWeight = 0.0;
  for (const InputSource& input : project.inputs) {
    weights.push_back(inputWeight(input));
    totalWeight += weights.back();
  }

  std::vector<CameraGroup> groups;
  std::size_t frameCount = 0;
  std::int32_t lensSize = 0;
  std::optional<KnownIntrinsics> intrinsics;
  bool everyInputKnown = true;

  for (std::size_t i = 0; i < project.inputs.size(); ++i) {
    const InputSource& input = project.inputs[i];
    // With several inputs each gets its own subfolder: the second writes to "s02" and its names
    // start with "s02/", so equal file names don't clash. A single input writes straight into the
    // frames folder with an empty prefix.
    char tag[32];
    std::snprintf(tag, sizeof tag, "s%02zu", i + 1);
    const std::string outDir =
        several ? utf8FromPath(pathFromUtf8(frames) / tag) : frames;
    const std::string prefix = several ? std::string(tag) + "/" : std::string();
    logLine(0, "Preparing frames from " + input.path);

    const int target =
        inputFrameTarget(weights[i], totalWeight, project.ingest.targetFrameCount, several);
    const std::string label = several ? fileNameOf(input.path) + ": " : std::string();
    const ExtractionProgress progress = [&](const std::string& text,
                                            std::optional<double> fraction) {
      // A step that can't tell how far it is reports -1 instead of a fraction.
      setStatus(Stage::Frames, StageState::Running, label + text,
                fraction ? static_cast<float>(*fraction) : -1.0f);
    };
    ExtractionResult result;
    // The records of all inputs are placed relative to the same frames folder, so the tag, "s02_"
    // for the second, keeps one from overwriting another.
    const std::string recordPrefix = several ? std::string(tag) + "_" : std::string();
    if (isFjdCapture(input)) {
      setStatus(Stage::Frames, StageState::Running, label + "Reading the capture", -1.0f);
      const FJDCapture::Files parts = FJDCapture::files(input.path, scanDir(project.folder));
      const FJDCapture::Data data = FJDCapture::readData(parts.dataPath);
      const std::uint64_t pointCount = LASFile(parts.pointsPath).pointCount();
      logLine(0, captureSummary(parts, data, pointCount));
      if (project.training.depthGuidance) logLine(0, kScanDepthGuidance);
      const VideoInfo video = probeVideo(parts.videoPath);
      std::map<std::string, double> times;
      // The shared frame target isn't used for a capture. The extractor fills times, which is
      // looked up below by bare file name.
      result = extractor.extract(parts.videoPath, InputKind::DualFisheye, settings, outDir, progress, 0, &times);

      ScanRecord record;
      record.source = parts.pointsPath;
      record.up = std::array<double, 3>{0.0, 0.0, 1.0};
      ScanRecord::Capture capture{parts.dataPath, parts.videoPath, video.fps, {}};
      // Only the frames kept: blur rejection may have removed some of those timed.
      for (const std::string& frame : result.frames) {
        const auto time = times.find(fileNameOf(frame));
        // Stored under the name with its prefix: "a.jpg" of the second input becomes "s02/a.jpg".
        // A frame without a time is left out of the record but stays among the frames.
        if (time != times.end()) capture.times[prefix + time->first] = time->second;
      }
      record.capture = std::move(capture);
      record.write(scanRecordPath(frames, recordPrefix));
    } else if (input.kind == InputKind::Scan) {
      const std::uint64_t panoramas = countE57Panoramas(input.path);
      logLine(0, fileNameOf(input.path) + ": lidar scan with " + std::to_string(panoramas) +
                     " panoramas \xE2\x80\x94 placed by the scan, no camera solve");
      if (project.training.depthGuidance) logLine(0, kScanDepthGuidance);
      // Only a warning; the scan is still used.
      if (panoramas < kFewPanoramas)
        logLine(2, "Only " + std::to_string(panoramas) +
                       " panoramas: a scene trains far better from more. Export the scan with "
                       "pictures at a shorter interval if you can.");
      ScanViewSettings views;
      for (const SphereView& view : viewNames(settings)) views.views.push_back({view.yaw, view.pitch, view.tag});
      views.resolution = settings.viewResolution;
      views.fieldOfView = settings.fieldOfView;
      views.jpegQuality = jpegQualityFromQscale(settings.jpegQuality);
      std::error_code made;
      std::filesystem::create_directories(pathFromUtf8(outDir), made);
      ScanRecord record;
      // The model is optional. If it can't be opened the pointer stays null, a warning is logged
      // and the panoramas are cut into views all the same.
      std::unique_ptr<AutoMasker> personModel;
      try {
        personModel = std::make_unique<AutoMasker>(AutoMasker::open());
      } catch (const std::exception& error) {
        logLine(2, std::string("The scan's operator cannot be found without the person segmentation model: ") +
                       error.what());
      }
      // The record is passed in to be filled during this call, so it can be written only
      // afterwards.
      result = scanPanoramaViews(std::move(result), input.path, outDir, views, prefix, scanMasksFolder(frames), record,
                                 personModel.get(), log_, progress, &cancel_);
      record.write(scanRecordPath(frames, recordPrefix));
    } else {
      result = extractor.extract(input.path, input.kind, settings, outDir, progress, target);
    }

    frameCount += result.frames.size();
    // Intrinsics count as known for the project only if each input is one of these kinds and
    // returned them. A 360 video together with ordinary photos therefore stores none. With several
    // such inputs the last one's values are kept.
    const bool reprojected = input.kind == InputKind::Video360 ||
                             input.kind == InputKind::Photos360 || input.kind == InputKind::Scan;
    if (reprojected && result.intrinsics) {
      intrinsics = result.intrinsics;
    } else {
      everyInputKnown = false;
    }
    // Stays 0 when no dual fisheye input returned lens intrinsics; with several, the last one
    // counts.
    if (isDualFisheyeInput(input) && result.lensIntrinsics) lensSize = result.lensSize;
    for (CameraGroup& group : cameraGroupsFor(input, result, prefix))
      groups.push_back(std::move(group));
  }

  findAutoMasks(project, groups,
                {log_, &cancel_, [this](const std::string& text, float progress) {
                   setStatus(Stage::Frames, StageState::Running, text, progress);
                 }});
  // Tested after the masks so that a cancelled run ends as an error and never reaches the update
  // below.
  if (cancel_.load()) throw IngestError("Cancelled");

  updateProject([&](Project& open) {
    open.knownIntrinsics = everyInputKnown ? intrinsics : std::nullopt;
    open.groups = groups;
    open.lensSize = lensSize;
  });
  setStatus(Stage::Frames, StageState::Done, std::to_string(frameCount) + " frames", -1.0f);
  // The frames are new, so an earlier camera solve no longer describes them and that stage has to
  // run again.
  setStatus(Stage::Sparse, StageState::NotRun, "Not run", -1.0f);
}

}  // namespace vesk
