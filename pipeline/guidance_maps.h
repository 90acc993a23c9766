#pragma once

#include "depth/depth_outputs.h"
#include "pipeline/train_job.h"
#include "pipeline/train_status.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vesk {

namespace gs {
class Dataset;
}  // namespace gs

// The depth model's estimation of a dataset's depth and normal maps (depth::writeDepthOutputs).
using DepthEstimator = std::function<std::int32_t(
    const depth::DepthOutputPaths& paths, bool densePoints,
    const std::function<void(const std::string& text, double fraction)>& progress,
    const std::function<bool()>& cancelled, std::int32_t pointBudget,
    std::optional<float> focalLength, const std::function<void(const std::string&)>& log,
    const std::function<std::optional<depth::DepthMap>(const std::string& imageName)>& reuse)>;

// What the guidance loader needs of the engine running it. Empty callables are left out.
struct GuidanceServices {
  std::function<void(std::int32_t level, const std::string& text)> log;
  std::function<void(const std::function<void(TrainStatus&)>& updater)> updateStatus;
  std::function<bool()> stopRequested;
  DepthEstimator estimate = depth::writeDepthOutputs;
  std::string temporaryFolder;  // where the scratch folder goes; empty: this user's own
};

// A folder that exists and holds a ".png" file somewhere beneath it.
bool folderHasMaps(const std::string& folder);

// Loads the depth and normal maps of the dataset for the guidance switches that are on in the
// job, estimating the missing ones first. Whatever cannot be had switches that guidance off in
// the job, with a line in the log; a failed or cancelled estimation switches both off. Never
// throws for missing or unreadable maps. Runs on the engine's worker after the dataset loaded.
void loadGuidanceMaps(TrainJob& job, gs::Dataset& dataset, const GuidanceServices& services);

}  // namespace vesk
