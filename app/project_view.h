#pragma once

#include "app/export_menu.h"
#include "app/held_out_scores.h"
#include "files/camera_set.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

struct Project;
struct SceneUpSources;

// Everything the window shows of the open project: its figures and scores, its sparse cloud and
// cameras, its frames and unplaced list, what its files held when last read. Opening and closing
// a project replace it whole, so nothing of one project is ever drawn over another. Interface
// thread only; the workers hand their results over tagged with the project folder they read.
struct ProjectView {
  // Takes in the solve the viewport is to show (the model on disk, or a live solve's latest, which
  // is whole each time): its counts, thinned points and camera axes replace the last solve's. Its
  // cameras, for the viewport to draw.
  CameraSet showSolve(const gs::colmap::Reconstruction& model);
  // Whether the viewport frames the solve read after the model on disk changed: the view the user
  // moved to over the live solve stays, except in a scan project, whose model on disk need not
  // stand where its live solve stood.
  bool framesSolve(const Project& project, bool userMoved) const;

  // The viewer and its sparse cloud.
  std::string meshPath;  // the mesh the Mesh view shows
  ExportWatch exportWatch;
  bool exportWatchArmed = false;
  std::uint64_t lastGeneration = ~std::uint64_t{0};  // the model serial last loaded
  std::string loadedFolder;  // the project whose sparse cloud was loaded last
  int registeredImages = 0, sparsePoints = 0;  // of the solve the viewport shows
  int frameCount = 0;
  bool trainingSeen = false, sceneUpFromProject = false;
  std::array<float, 3> automaticUp{0, -1, 0};
  // What the last read of the project found about its up direction besides the cameras.
  std::shared_ptr<const SceneUpSources> upSources;
  std::vector<std::array<float, 3>> samplePoints;
  std::vector<std::pair<std::array<float, 3>, std::array<float, 3>>> cameraAxes;
  bool sparseFraming = false;
  std::string viewerModel;  // the model folder the last read found; empty when none
  bool liveSolve = false, liveShown = false;
  std::uint64_t solveSeen = 0;
  double lastCount = -10;       // interface clock of the last frame recount
  bool countingFrames = false;  // a recount ran while Prepare frames was writing frames

  // What the stage cards know of the project's files, as the files worker last found them.
  bool speedmapDataset = false, solvedModel = false;
  bool filesRead = false;
  double filesAsked = -10;  // interface clock of the last request
  std::optional<HeldOutScores> reportScores;  // the last run's, from output/training.log

  // The Frames view.
  std::string framesFolder;  // the project the gallery was pointed at
  std::uint64_t frameListGeneration = ~std::uint64_t(0);
  std::vector<std::string> frameList, unplacedFrames;
  std::set<std::string> unplacedSet, excludedSet, scanImageSet;
  std::string unplacedChange = "-";  // the solve the unplaced list was made for
  bool unplacedSolved = false;       // that solve left a model
  bool unplacedHidden = false, followFrames = true, exclusionsChanged = false;
  bool framesLive = false, solving = false;
  std::size_t shownFrameCount = 0;
  int framesFilter = 0;  // 0 all, 1 not placed, 2 excluded
};

}  // namespace vesk
