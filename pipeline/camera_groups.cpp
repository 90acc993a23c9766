/*
 * Sorts an input's extracted frames into groups that share camera settings, and works out how many
 * frames an input gets when several share one target. cameraGroupsFor tries three layouts in
 * order: one group per lens for dual-fisheye input with lens intrinsics, one per image size for
 * image input with size groups, and otherwise a single group. Small helpers read the lens number
 * from a file name and carry over the link from an image to its original.
 */
#include "pipeline/camera_groups.h"

#include "core/text.h"
#include "ingest/input_classification.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace vesk {

namespace {

constexpr int kSmallestShare = 8;

// The integer after "_lens" in a frame's file name; 0 when it has none.
int lensNumberOf(const std::string& fileName) {
  // "clip_lens1_0042.jpg" gives 1, since atoi stops at the underscore. The last "_lens" in the
  // name counts, and 5 is its length.
  const std::size_t at = fileName.rfind("_lens");
  if (at == std::string::npos) return 0;
  return std::atoi(fileName.c_str() + at + 5);
}

void addOriginals(CameraGroup& group, const ExtractionResult& result, const std::string& frame,
                  const std::string& imageName) {
  const auto original = result.originals.find(frame);
  if (original != result.originals.end()) group.originals[imageName] = original->second;
}

}  // namespace

int inputFrameTarget(double weight, double totalWeight, int targetFrameCount, bool several) {
  if (!several || weight <= 0.0 || totalWeight <= 0.0) return 0;
  // A weight of 30 out of 120 with a target of 300 gives 75 frames. A weight of 1 gives 2.5,
  // rounded to 3 and raised to 8, so the shares can add up to more than the target.
  const long share = std::lround(targetFrameCount * weight / totalWeight);
  return static_cast<int>(std::max<long>(kSmallestShare, share));
}

std::vector<CameraGroup> cameraGroupsFor(const InputSource& input, const ExtractionResult& result,
                                         const std::string& prefix) {
  const std::string inputName = fileNameOf(input.path);
  const std::string kind = inputKindId(input.kind);
  const auto imageName = [&](const std::string& frame) { return prefix + fileNameOf(frame); };
  std::vector<CameraGroup> groups;

  if (isDualFisheyeInput(input) && result.lensIntrinsics) {
    // The ordered map puts the groups in order of lens number.
    std::map<int, std::vector<std::string>> lenses;
    for (const std::string& frame : result.frames)
      lenses[lensNumberOf(fileNameOf(frame))].push_back(imageName(frame));
    for (auto& [lens, images] : lenses) {
      CameraGroup group;
      group.name = inputName + ", lens " + std::to_string(lens);
      group.kind = kind;
      group.images = std::move(images);
      group.cameraModel = result.lensIntrinsics->cameraModel;
      group.cameraParams = result.lensIntrinsics->colmapParams();
      group.usesFisheyeMask = true;
      groups.push_back(std::move(group));
    }
    return groups;
  }

  if (input.kind == InputKind::Images && !result.sizeGroups.empty()) {
    // Only frames listed in a size group are used here; result.frames is not read.
    for (const SizeGroup& size : result.sizeGroups) {
      CameraGroup group;
      group.name = inputName + " \xC2\xB7 " + std::to_string(size.width) + "\xC3\x97" +
                   std::to_string(size.height);
      group.kind = "images";
      for (const std::string& frame : size.frames) {
        group.images.push_back(imageName(frame));
        addOriginals(group, result, frame, group.images.back());
      }
      group.imageFolder = true;
      group.cameraOfFolder = true;
      groups.push_back(std::move(group));
    }
    return groups;
  }

  CameraGroup group;
  group.name = inputName;
  group.kind = kind;
  for (const std::string& frame : result.frames) {
    group.images.push_back(imageName(frame));
    addOriginals(group, result, frame, group.images.back());
  }
  group.imageFolder = input.kind == InputKind::Images;
  const bool reprojected = input.kind == InputKind::Video360 ||
                           input.kind == InputKind::Photos360 || input.kind == InputKind::Scan;
  // Other kinds keep the group's default camera even when intrinsics are present.
  if (reprojected && result.intrinsics) {
    group.cameraModel = "PINHOLE";
    group.cameraParams = result.intrinsics->colmapParams();
  }
  groups.push_back(std::move(group));
  return groups;
}

}  // namespace vesk
