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

}  // namespace vesk::bench
