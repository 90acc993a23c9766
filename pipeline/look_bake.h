#pragma once

#include "files/scene_look.h"

#include <functional>
#include <string>

namespace vesk {

class LogStore;

// One "Write to scene files": what the interface hands to the bake's own thread.
struct LookBakeRequest {
  std::string projectFolder;
  gs::SceneLook look;
  std::string shownKey;  // what the viewport showed when the bake was asked for
};

// Bakes the look into the project's scene files (scene.ply, scene.splat, scene.glb's texture,
// then look.json), each replaced through a temporary file beside it, and logs the outcome. When
// the viewport showed scene.ply ("ply:" + its path), showSplat is called with that path after the
// rewrite so that the viewer reloads the baked colours. Never throws; false when the bake failed,
// and then look.json still holds the look the files had.
bool bakeLook(const LookBakeRequest& request, LogStore& log,
              const std::function<void(const std::string&)>& showSplat);

}  // namespace vesk
