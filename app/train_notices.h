#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk {

// What the train card's warnings depend on, gathered by the card each frame.
struct TrainNoticeFacts {
  bool stageActive = false;       // a pipeline stage runs now
  bool runActive = false;         // a training run is active
  bool speedmapDataset = false;   // the dataset was made by a Speedmap solve
  bool speedmapCheck = false;     // the pipeline holds a Speedmap check result
  bool solvedModel = false;       // the project's dataset folder holds a model
  int frames = 0;                 // extracted frames
  int placed = 0;                 // registered images of the model
  bool knownIntrinsics = false;
  bool speedmapSolver = false;
};

// The train card's orange notices, in the order they are drawn.
std::vector<std::string> trainNotices(const TrainNoticeFacts& facts);

// The image count the card hands the settings panel: the placed images once a solve placed any.
std::optional<int> settingsImageCount(const TrainNoticeFacts& facts);

}  // namespace vesk
