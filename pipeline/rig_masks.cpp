/*
 * Makes the masks for groups whose frames show their own rig, in two passes. findAutoMasks splits
 * those groups into one sequence per view and has maskOperator fill the automatic mask folder.
 * writeFrameMasks later reads these masks back at each frame's size and joins in the fisheye
 * camera mask where the group uses it. Both begin by deleting their output folder, and the second
 * writes nothing unless the automatic folder exists.
 */
#include "pipeline/rig_masks.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "depth/auto_masker.h"
#include "files/image_io.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

namespace vesk {

namespace {

constexpr double kOperatorShare = 0.05;

// Best effort: remove_all reports its failures through the error code, and a folder that does not
// exist is no failure. The catch covers a std::system_error thrown on the way.
void removeFolder(const std::string& folder) {
  try {
    std::error_code ignored;
    std::filesystem::remove_all(pathFromUtf8(folder), ignored);
  } catch (const std::system_error&) {
  }
}

bool isFolder(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(pathFromUtf8(path), ignored);
}

bool isRegularFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(path), ignored);
}

std::string joined(const std::string& folder, const std::string& name) {
  return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(name));
}

}  // namespace

bool hasRigMasks(const CameraGroup& group) {
  return group.kind == "video360" || group.kind == "photos360" ||
         group.cameraModel == "OPENCV_FISHEYE";
}

std::vector<std::vector<std::string>> maskSequences(const std::vector<CameraGroup>& groups) {
  std::vector<std::vector<std::string>> sequences;
  for (const CameraGroup& group : groups) {
    if (!hasRigMasks(group)) continue;
    // The map keeps its tags sorted, which gives the ascending order of the sequences within a
    // group, whatever order the images come in.
    std::map<std::string, std::vector<std::string>> byTag;
    for (const std::string& image : group.images) byTag[viewTagOf(image)].push_back(image);
    for (auto& [tag, images] : byTag) {
      std::sort(images.begin(), images.end());
      sequences.push_back(std::move(images));
    }
  }
  return sequences;
}

void findAutoMasks(const Project& project, const std::vector<CameraGroup>& groups,
                   const MaskStageHooks& hooks) {
  const std::string masksFolder = autoMasksDir(project.folder);
  // Comes before the autoMask check, so switching the option off also drops the masks of an
  // earlier run.
  removeFolder(masksFolder);
  if (!project.ingest.autoMask) return;
  const std::vector<std::vector<std::string>> sequences = maskSequences(groups);
  if (sequences.empty()) return;

  const auto log = [&](std::int32_t level, const std::string& text) {
    if (hooks.log) hooks.log->add(level, text);
  };
  if (hooks.status) hooks.status("Finding what moves with the camera", -1.0f);
  // Stays null when the model cannot be made. Masking then still runs, without the person, and the
  // log says so.
  std::unique_ptr<AutoMasker> personModel;
  try {
    personModel = makeMaskModel();
  } catch (const std::exception& error) {
    log(2, std::string("Automatic masks find only what stays still with the camera, not the "
                       "person holding it: ") +
               error.what());
  }
  const std::int32_t masked = maskOperator(
      sequences, framesDir(project.folder), masksFolder, false, personModel.get(),
      [&](const std::string& text, double fraction) {
        if (hooks.status) hooks.status(text, static_cast<float>(fraction));
      },
      [&] { return hooks.cancel && hooks.cancel->load(); }, true, kOperatorShare);
  if (masked > 0) {
    log(0, std::to_string(masked) +
               " frames leave out what moves with the camera \xE2\x80\x94 the stick or drone it "
               "is on, the person holding it");
  }
}

void writeFrameMasks(const Project& project, const std::atomic<bool>* cancel) {
  const std::string outFolder = frameMasksDir(project.folder);
  removeFolder(outFolder);
  const std::string autoFolder = autoMasksDir(project.folder);
  if (!project.ingest.autoMask || !isFolder(autoFolder)) return;
  const std::string cameraMask = cameraMaskPath(project.folder);
  const bool hasCameraMask = isRegularFile(cameraMask);
  const std::string frames = framesDir(project.folder);

  for (const CameraGroup& group : project.groups) {
    if (!hasRigMasks(group)) continue;
    for (const std::string& image : group.images) {
      if (cancel && cancel->load()) return;
      int width = 0;
      int height = 0;
      if (!gs::imageSize(joined(frames, image), width, height) || width <= 0 || height <= 0)
        continue;
      // A frame without a readable automatic mask starts from all zeros, so it still gets a file
      // and can still take the camera mask. The cast widens the product before it can overflow an
      // int.
      std::vector<std::uint8_t> mask =
          readMask(joined(autoFolder, stripExtension(image) + ".png"), width, height)
              .value_or(std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 0));
      if (hasCameraMask && group.usesFisheyeMask) {
        if (const auto lens = readMask(cameraMask, width, height)) {
          // Both masks were read at this frame's width and height, so the indexes agree. The OR
          // keeps what either one marks: 0 | 255 gives 255.
          for (std::size_t i = 0; i < mask.size(); ++i) mask[i] |= (*lens)[i];
        }
      }
      // The image's extension stays in the name, as COLMAP expects of its masks: a.jpg gets
      // a.jpg.png here, while its automatic mask was read from a.png.
      writeMask(mask, width, height, joined(outFolder, image + ".png"));
    }
  }
}

// Degrees are cut to a whole number and the margin is rounded to a whole percent: 12.7 reads as 12
// and 0.125 as 13. A setting of zero or less leaves its part out, and with both off the text is
// empty.
std::string fisheyeMaskDescription(double maskBelow, double edgeMargin) {
  std::string description;
  if (maskBelow > 0.0) {
    description = "features more than " + std::to_string(static_cast<long long>(maskBelow)) +
                  "\xC2\xB0 below the horizon";
  }
  if (edgeMargin > 0.0) {
    if (!description.empty()) description += " and ";
    description += "the outer " + std::to_string(std::lround(edgeMargin * 100.0)) + "% of each lens";
  }
  return description;
}

}  // namespace vesk
