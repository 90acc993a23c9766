#pragma once

#include <string>

namespace vesk {

struct Project;

// What a project folder already holds, for stage cards, stage summaries and project information.
struct ProjectFiles {
  int frames = 0;                // image files directly inside frames/ (made from media only)
  bool hasSparseFolder = false;  // the COLMAP sparse folder exists and is not empty
  int registeredImages = 0;      // registered images of the training dataset's model
  bool hasReconstruction = false;  // that model was found and could be read
  bool hasScenePly = false;      // output/scene.ply is a regular file
  bool operator==(const ProjectFiles&) const = default;
};

ProjectFiles findProjectFiles(const Project& project);

// The dataset was made by a Speedmap solve (its marker exists) and holds a model.
bool hasSpeedmapDataset(const Project& project);

// The Speedmap model folder (colmap/speedmap/sparse or one of its sub-folders) with the most
// registered images; empty when there is none.
std::string findSparseModel(const std::string& folder);

}  // namespace vesk
