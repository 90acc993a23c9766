#pragma once

// A realistic table-top scene for the training benchmarks: POV-Ray renders a ring of photos
// (a checkerboard floor running to the horizon, a pale sky, textured objects on a table, crates
// at middle distance and pillars far away) and COLMAP solves their cameras from the pixels
// alone, as a user's photos would be solved.

#include <algorithm>
#include <string>
#include <thread>

namespace vesk::bench {

struct PovSceneOptions {
  std::string folder;  // gets scene.pov, images/, database.db and sparse/0
  int views = 48;
  int width = 640;
  int height = 480;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

// Renders and solves what the folder does not hold yet; returns the dataset folder (the given
// one). Throws std::runtime_error with the failing tool's last lines.
std::string makePovScene(const PovSceneOptions& options);

// A copy of the solved scene (in the folder's "far_floor_<spacing>") whose sparse points also
// cover the floor 4-40 m from the table, on rings spaced by the given fraction of their radius,
// placed from the rendered geometry: what the trainer makes of the far floor when the solve is
// not short of points there. Returns the copy's folder.
std::string addFarFloorPoints(const std::string& sceneFolder, int views, double spacing);

}  // namespace vesk::bench
