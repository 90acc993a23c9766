/*
 * Runs COLMAP's feature_extractor for a project, either for one camera group or for the project's
 * frames without a group. extractFeatures() builds the argument list from the settings and
 * remembers where the GPU value sits in it. runWithCpuFallback() runs the step and, when the GPU
 * attempt fails, repeats it with that value set to "0". The failure is kept in cpuOnly_, so later
 * calls for the same subcommand go straight to the CPU.
 */
#include "solve/colmap_runner.h"

#include "core/project_paths.h"
#include "core/text.h"
#include "solve/camera_checks.h"

#include <filesystem>

namespace vesk {
namespace {

bool isRegularFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(pathFromUtf8(path), error);
}

// The text before the first line break.
std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

}  // namespace

// gpuValueIndex must point at the value that follows the GPU flag, not at the flag. The first
// argument, the subcommand, is the key in cpuOnly_, so a failed feature_extractor does not take
// the GPU away from exhaustive_matcher. If the value is not "1" there is a single run, and its
// errors reach the caller.
void ColmapRunner::runWithCpuFallback(const std::string& label, std::vector<std::string> args,
                                      std::size_t gpuValueIndex, const Progress& progress,
                                      const LineParser& lineParser) {
  const std::string name = args.empty() ? std::string() : args.front();
  if (gpuValueIndex < args.size() && args[gpuValueIndex] == "1") {
    if (cpuOnly_.count(name)) {
      args[gpuValueIndex] = "0";
    } else {
      watchGpu_ = true;
      gpuFailed_ = false;
      std::string reason;
      try {
        step(label, args, progress, lineParser, true, true);
      } catch (const std::exception& failure) {
        // Cancelling must end the job, so it is passed on instead of being taken for a GPU failure
        // and started again on the CPU.
        if (std::string(failure.what()) == "Cancelled") {
          watchGpu_ = false;
          throw;
        }
        reason = failure.what();
        gpuFailed_ = true;
      }
      watchGpu_ = false;
      // The lack of an exception is not enough: gpuFailed_ was cleared before the step, and if it
      // was set while the step ran, the CPU run follows as well.
      if (!gpuFailed_) return;
      cpuOnly_.insert(name);
      std::string warning = "COLMAP could not use the GPU for " + name;
      if (!reason.empty()) warning += " (" + firstLine(reason) + ")";
      logLine(2, warning + " \xE2\x80\x94 running it on the CPU instead.");
      args[gpuValueIndex] = "0";
    }
  }
  step(label, args, progress, lineParser, true, true);
}

void ColmapRunner::extractFeatures(const Project& project, const CameraGroup* group,
                                   const std::string& imageListPath, const std::string& label,
                                   const Progress& progress) {
  const SparseSettings& settings = project.sparse;
  std::vector<std::string> args = {"feature_extractor", "--database_path", databasePath(project),
                                   "--image_path", framesDir(project.folder)};
  if (group) {
    args.insert(args.end(), {"--image_list_path", imageListPath});
    // A group whose imageFolder is not set shares one camera whatever the settings say; for the
    // others settings.singleCamera decides.
    args.insert(args.end(), {"--ImageReader.single_camera",
                             !group->imageFolder || settings.singleCamera ? "1" : "0"});
    const std::string model = group->cameraModel.empty() ? settings.cameraModel : group->cameraModel;
    args.insert(args.end(), {"--ImageReader.camera_model", model});
    if (!group->cameraParams.empty()) {
      args.insert(args.end(), {"--ImageReader.camera_params", group->cameraParams});
      logLine(0, "  " + model + " intrinsics: " + group->cameraParams);
    } else {
      logLine(0, "  " + model + ", intrinsics solved by COLMAP");
    }
    const std::string masks = frameMasksDir(project.folder);
    const std::string cameraMask = cameraMaskPath(project.folder);
    // Only the first image is looked at: the folder then serves the whole group.
    if (!group->images.empty() && isRegularFile(masks + "/" + group->images.front() + ".png")) {
      // COLMAP looks for a mask under the image's full name plus ".png", so a/f00001.jpg needs
      // a/f00001.jpg.png in this folder. The test above uses the same rule.
      args.insert(args.end(), {"--ImageReader.mask_path", masks});
      logLine(0, "  masking what moves with the camera");
    } else if (group->usesFisheyeMask && isRegularFile(cameraMask)) {
      // One fixed mask for the lens, used only when the group has no masks per frame.
      args.insert(args.end(), {"--ImageReader.camera_mask_path", cameraMask});
      logLine(0, "  masking features with " + cameraMask);
    }
  } else {
    if (!imageListPath.empty()) args.insert(args.end(), {"--image_list_path", imageListPath});
    args.insert(args.end(), {"--ImageReader.camera_model",
                             project.knownIntrinsics ? std::string("PINHOLE") : settings.cameraModel});
    // Known parameters are passed once for the whole set, so the images must share a single
    // camera. Otherwise subfolders get a camera each, and only a flat folder follows
    // settings.singleCamera.
    if (project.knownIntrinsics) {
      args.insert(args.end(), {"--ImageReader.camera_params", project.knownIntrinsics->colmapParams(),
                               "--ImageReader.single_camera", "1"});
    } else if (hasSubfolder(framesDir(project.folder))) {
      args.insert(args.end(), {"--ImageReader.single_camera_per_folder", "1"});
    } else {
      args.insert(args.end(), {"--ImageReader.single_camera", settings.singleCamera ? "1" : "0"});
    }
    // Frames extracted all at once still carry their rig masks; COLMAP skips absent ones.
    std::error_code ignored;
    if (std::filesystem::is_directory(pathFromUtf8(frameMasksDir(project.folder)), ignored)) {
      args.insert(args.end(), {"--ImageReader.mask_path", frameMasksDir(project.folder)});
      logLine(0, "  masking what moves with the camera");
    }
  }
  args.push_back(option("feature_extractor",
                        {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}));
  // Taken after the flag is pushed and before its value, so it is the index of the value. Options
  // added later go behind it and do not shift it.
  const std::size_t gpuValueIndex = args.size();
  args.push_back(settings.useGPU ? "1" : "0");
  args.push_back(option("feature_extractor",
                        {"FeatureExtraction.max_image_size", "SiftExtraction.max_image_size"}));
  args.push_back(std::to_string(settings.maxImageSize));
  args.push_back(option("feature_extractor",
                        {"SiftExtraction.max_num_features", "FeatureExtraction.max_num_features"}));
  args.push_back(std::to_string(settings.maxFeatures));

  runWithCpuFallback(label, std::move(args), gpuValueIndex, progress,
                     [](const std::string& line) { return bracketFraction(line); });
}

}  // namespace vesk
