/*
 * Builds project paths by appending fixed segments to a base folder through one helper. Most start
 * from the project folder itself, while the solver's database, sparse results and depth reuse
 * folder start from Project::colmapDir, so an override moves them together. Only isProjectFolder
 * looks at the disk.
 */
#include "core/project_paths.h"

#include "core/project.h"
#include "core/text.h"

#include <filesystem>
#include <initializer_list>

namespace vesk {

namespace {

// Joins with the platform's path rules, so "/p/a" with "masks" and "auto" gives "/p/a/masks/auto",
// and a folder that already ends in a separator gets no second one. Segments must be relative:
// appending an absolute one would discard the folder.
std::string under(const std::string& folder, std::initializer_list<const char*> segments) {
  std::filesystem::path path = pathFromUtf8(folder);
  for (const char* segment : segments) path /= segment;
  return utf8FromPath(path);
}

}  // namespace

std::string projectJsonPath(const std::string& folder) { return under(folder, {"project.json"}); }
std::string framesDir(const std::string& folder) { return under(folder, {"frames"}); }
std::string frameMasksDir(const std::string& folder) { return under(folder, {"masks", "frames"}); }
std::string autoMasksDir(const std::string& folder) { return under(folder, {"masks", "auto"}); }
std::string cameraMaskPath(const std::string& folder) {
  return under(folder, {"masks", "camera_mask.png"});
}
std::string speedmapDir(const std::string& folder) { return under(folder, {"colmap", "speedmap"}); }
std::string datasetDir(const std::string& folder) { return under(folder, {"dataset"}); }
std::string scanDir(const std::string& folder) { return under(folder, {"scan"}); }
std::string undistortedMarkerPath(const std::string& folder) {
  return under(folder, {"dataset", "undistorted.txt"});
}
std::string triangulatedMarkerPath(const std::string& folder) {
  return under(folder, {"dataset", "triangulated.txt"});
}
std::string speedmapTxtPath(const std::string& folder) {
  return under(folder, {"dataset", "speedmap.txt"});
}
std::string outputDir(const std::string& folder) { return under(folder, {"output"}); }
std::string scenePlyPath(const std::string& folder) { return under(folder, {"output", "scene.ply"}); }
std::string sceneSplatPath(const std::string& folder) {
  return under(folder, {"output", "scene.splat"});
}
std::string sceneGlbPath(const std::string& folder) { return under(folder, {"output", "scene.glb"}); }
std::string colliderPath(const std::string& folder) {
  return under(folder, {"output", "collider.obj"});
}
std::string checkpointPath(const std::string& folder) {
  return under(folder, {"output", "checkpoint.vesk"});
}
std::string trainingLogPath(const std::string& folder) {
  return under(folder, {"output", "training.log"});
}
std::string exposureJsonPath(const std::string& folder) {
  return under(folder, {"output", "exposure.json"});
}
std::string lookJsonPath(const std::string& folder) { return under(folder, {"output", "look.json"}); }

// A non-empty override is returned exactly as given, not joined to the project folder, so a
// relative one resolves against the working directory.
std::string Project::colmapDir() const {
  if (!colmapDirOverride.empty()) return colmapDirOverride;
  return under(folder, {"colmap"});
}

std::string Project::depthReuseDir() const { return under(colmapDir(), {"depth-reuse"}); }
std::string databasePath(const Project& project) {
  return under(project.colmapDir(), {"database.db"});
}
std::string sparseDir(const Project& project) { return under(project.colmapDir(), {"sparse"}); }

bool isProjectFolder(const std::string& folder) {
  // The error code makes a missing or unreachable file answer false instead of throwing. The test
  // follows links, so a link to a regular file counts.
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(projectJsonPath(folder)), ignored);
}

}  // namespace vesk
