#pragma once

#include "core/project.h"
#include "depth/mask_kit.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Masks of what moves with the camera (the stick, the drone, the person holding it): the
// automatic masks made once the frames exist, and the per-frame masks the camera solve reads.
namespace vesk {

class LogStore;

// A group whose frames move with their camera rig: 360 footage or a fisheye lens.
bool hasRigMasks(const CameraGroup& group);
// The image names of the qualifying groups, one sequence per view tag (ascending) of each group,
// each sorted byte-wise; the groups in their order.
std::vector<std::vector<std::string>> maskSequences(const std::vector<CameraGroup>& groups);

// What the mask steps need of the stage that runs them.
struct MaskStageHooks {
  LogStore* log = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // Sets the running stage's status text and fraction (-1 indeterminate).
  std::function<void(const std::string& text, float progress)> status;
};

// Remakes masks/auto for the frames of the groups just made (deleted first, even when
// "autoMask" is off). Failures other than the absence of the model or of masking pass on.
void findAutoMasks(const Project& project, const std::vector<CameraGroup>& groups,
                   const MaskStageHooks& hooks);
// Remakes masks/frames: each qualifying frame's automatic mask, joined with the fisheye camera
// mask for groups that use it. Stops silently when cancelled; a failed write throws.
void writeFrameMasks(const Project& project, const std::atomic<bool>* cancel);

// "features more than 10° below the horizon and the outer 5% of each lens".
std::string fisheyeMaskDescription(double maskBelow, double edgeMargin);

}  // namespace vesk
