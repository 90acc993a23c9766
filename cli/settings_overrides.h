#pragma once

#include "core/project.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vesk {

// The settings arguments of the MCP building tools, each checked before anything is changed so
// that one bad argument changes nothing. Absent arguments leave their settings alone.
struct SettingsOverrides {
  struct MeshChoice {
    bool on = false;
    gs::MeshDetail detail = gs::MeshDetail::Medium;  // meaningful only when on
  };
  struct FocusChoice {
    bool on = false;
    gs::FocusSize size = gs::FocusSize::Medium;  // meaningful only when on
  };

  std::optional<SolverKind> solver;
  std::optional<MapperKind> mapper;
  std::optional<bool> depthGuidance, normalGuidance, fineGrowth, antialiasing,
      exposureCompensation, checkpoint;
  std::optional<MeshChoice> collider, texturedMesh;
  std::optional<int> textureSize;
  std::optional<FocusChoice> focus, denseFocus;
  std::optional<double> exposure, temperature, tint, contrast, saturation;
  std::optional<std::string> matchPhoto;
  std::optional<bool> autoMask, lensEdges;
  std::optional<ScanTraining> scanTraining;
  std::optional<TrainingSettings::Background> background;
  std::optional<bool> cameraRefinement, sharperGrowth, localTone, cleanup, occlusionGrowth,
      pacedGrowth;

  // The training group.
  void applyToTraining(TrainingSettings& training) const;
  // solver, mapper, lens edges, scan training and dense focus.
  void applyToSparse(SparseSettings& sparse) const;
  // auto_mask.
  void applyToIngest(IngestSettings& ingest) const;
};

// Reads every settings argument in a fixed order; throws Failure with the first refusal.
SettingsOverrides parseSettingsArguments(const nlohmann::json& arguments);

// "technique" as a non-empty text; any other value is ignored. Throws Failure for a name that is
// no technique.
std::optional<gs::Technique> techniqueArg(const nlohmann::json& arguments);

nlohmann::json techniqueSchema();
// Adds the training group's schemas to properties, and the camera-solve group's when asked.
nlohmann::json settingsSchema(nlohmann::json properties, bool withCameraSolve);

}  // namespace vesk
