#pragma once

#include "core/project.h"
#include "core/extraction_result.h"

#include <string>
#include <vector>

// How the Prepare frames stage shares out the frame target and forms the camera groups of one
// input's extraction. Pure.
namespace vesk {

// The frame target of one input among several: a share of targetFrameCount by the input's
// weight (its clip length), at least 8; 0 (the extractor's default) for a single input or an
// input without weight.
int inputFrameTarget(double weight, double totalWeight, int targetFrameCount, bool several);

// One group per lens of a dual-fisheye input, per size of a photo folder with several, else one
// group for the whole input. Image names are the prefix followed by the frame's file name.
std::vector<CameraGroup> cameraGroupsFor(const InputSource& input, const ExtractionResult& result,
                                         const std::string& prefix);

}  // namespace vesk
