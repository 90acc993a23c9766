/*
 * Writes a look into a project's scene files and turns any standard exception into a log line and
 * a false result.
 */
#include "pipeline/look_bake.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/gltf_look.h"

#include <exception>

namespace vesk {

bool bakeLook(const LookBakeRequest& request, LogStore& log,
              const std::function<void(const std::string&)>& showSplat) {
  try {
    writeSceneLook(request.projectFolder, request.look);
    log.add(1, "Wrote the colour grading into the scene files");
    const std::string ply = scenePlyPath(request.projectFolder);
    // Comes after the write, so a reload finds the new colours; a different shown key leaves the
    // viewport alone.
    if (showSplat && request.shownKey == "ply:" + ply) showSplat(ply);
    return true;
  } catch (const std::exception& error) {
    log.add(3, std::string("Could not write the colour grading: ") + error.what());
    return false;
  }
}

}  // namespace vesk
