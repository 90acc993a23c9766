#pragma once

#include "core/project.h"
#include "core/technique.h"
#include "gs/train/trainer_options.h"
#include "mesh/mesh_options.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// Everything one training run needs, handed by value from the Train stage to the engine so that
// the engine never looks at the project. An empty output path means that file is not written.
struct TrainJob {
  std::string datasetFolder;           // COLMAP model and images trained on
  std::int32_t trainingResolution = 1600;  // longest image edge, pixels; below 1 native
  bool holdOut = true;                 // hold views out for evaluation
  std::int32_t holdOutEvery = 8;
  gs::TrainerOptions options;
  std::string plyPath;
  std::string splatPath;
  std::string reportPath;
  std::string checkpointPath;
  std::string colliderPath;
  std::string glbPath;
  gs::ColliderOptions collider;
  gs::TexturedMeshOptions texturedMesh;
  std::string colliderLabel;      // "medium detail"
  std::string texturedMeshLabel;  // "medium detail, 4096 px texture"
  std::string resumeFrom;         // checkpoint to continue from
  bool saveCheckpoint = true;
  std::optional<gs::FocusSize> focus;
  TrainingSettings settings;
  std::string exposurePath;
  std::string lookPath;
  bool evaluateHeldOut = true;  // score the held-out views after training when there are any
  std::string projectName;      // shown in the engine's status
};

// The trainer's options for a project's training settings: the trainer's constants, with the
// settings copied over; growth switches only for Vanilla. Pure.
gs::TrainerOptions trainerOptionsFor(const TrainingSettings& settings);

// The job of a project's Train stage: its settings, options and output paths, training the
// model and images in datasetFolder. The resume path is set when continuing is asked for;
// whether the checkpoint fits is the caller's to check.
TrainJob trainJobFor(const Project& project, const std::string& datasetFolder);

}  // namespace vesk
