#pragma once

#include <string>

// The one place that decides where a project's files live. Folders and results are UTF-8; no
// accessor touches the disk, and each throws only when the folder text is not valid UTF-8.
namespace vesk {

std::string projectJsonPath(const std::string& folder);    // project.json
std::string framesDir(const std::string& folder);          // frames
std::string frameMasksDir(const std::string& folder);      // masks/frames
std::string autoMasksDir(const std::string& folder);       // masks/auto
std::string cameraMaskPath(const std::string& folder);     // masks/camera_mask.png
std::string speedmapDir(const std::string& folder);        // colmap/speedmap, never the override
std::string datasetDir(const std::string& folder);         // dataset
std::string scanDir(const std::string& folder);            // scan: a capture's unpacked files
std::string undistortedMarkerPath(const std::string& folder);   // dataset/undistorted.txt
std::string triangulatedMarkerPath(const std::string& folder);  // dataset/triangulated.txt
std::string speedmapTxtPath(const std::string& folder);    // dataset/speedmap.txt
std::string outputDir(const std::string& folder);          // output
std::string scenePlyPath(const std::string& folder);       // output/scene.ply
std::string sceneSplatPath(const std::string& folder);     // output/scene.splat
std::string sceneGlbPath(const std::string& folder);       // output/scene.glb
std::string colliderPath(const std::string& folder);       // output/collider.obj
std::string checkpointPath(const std::string& folder);     // output/checkpoint.vesk
std::string trainingLogPath(const std::string& folder);    // output/training.log
std::string exposureJsonPath(const std::string& folder);   // output/exposure.json
std::string lookJsonPath(const std::string& folder);       // output/look.json

struct Project;
// These follow Project::colmapDir, so a solve can run in another folder.
std::string databasePath(const Project& project);  // (COLMAP folder)/database.db
std::string sparseDir(const Project& project);     // (COLMAP folder)/sparse

// project.json in the folder is a regular file.
bool isProjectFolder(const std::string& folder);

}  // namespace vesk
