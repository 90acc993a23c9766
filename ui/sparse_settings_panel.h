#pragma once

#include "core/project.h"

#include <string>
#include <vector>

// The rows of the "Sparse reconstruction" settings.
namespace vesk::ui {

// usesExactIntrinsics replaces the lens model row with a notice; showViewport adds "Live view".
// True when a row changed.
bool sparseSettingsPanel(SparseSettings& settings, bool usesExactIntrinsics,
                         const std::vector<InputSource>& inputs, bool showViewport);

// "3 cameras — 1 ordinary, 2 fisheye lenses. …"; empty for at most one camera.
std::string cameraSummary(const std::vector<InputSource>& inputs);

// The lens models offered, in order.
const std::vector<std::string>& lensModels();

}  // namespace vesk::ui
