// Dataset depth and normal maps per second for 100 images at 640 px, and the dense points of the
// same set, with the depth model's share of the time shown apart. The depth model is the one in
// tools/depth beside this program, or the stand-in made with python3-onnx when there is none.
// Not a test: it prints the figures.

#include "depth/depth_model.h"
#include "depth/depth_outputs.h"
#include "depth/ort_library.h"
#include "tests/support/plane_scene.h"
#include "tests/support/stand_in_models.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
  const fs::path folder = fs::temp_directory_path() / "vesk-bench-depth-maps";
  fs::remove_all(folder);
  const vesk::testsupport::PlaneCameras cameras{640, 480, 600.0, 0.04, 1};
  std::vector<std::string> names;
  for (int i = 0; i < images; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.png", i + 1);
    names.emplace_back(name);
  }
  vesk::testsupport::writePlaneScene((folder / "images").string(), (folder / "model").string(), names, cameras);
  if (!vesk::depth::DepthModel::available()) {
    std::printf("no depth model in %s/depth: using the stand-in\n", vesk::depth::toolsDir().c_str());
    vesk::testsupport::useStandInTools((folder / "tools").string(),
                                       {true, false, vesk::testsupport::planeStandInFocal(cameras)});
  }
  vesk::depth::DepthModel model = vesk::depth::DepthModel::open();
  std::printf("depth model on the %s\n", model.deviceName().c_str());

  double modelSeconds = 0.0;
  // The maps come from the model through the reuse hook, so that its time can be told apart.
  const auto timedModel = [&](const std::string& name) -> std::optional<vesk::depth::DepthMap> {
    const Clock::time_point start = Clock::now();
    vesk::depth::DepthMap map = model.depthMapFile((folder / "images" / name).string(), cameras.focal);
    modelSeconds += seconds(start);
    return map;
  };
  const vesk::depth::DepthOutputPaths paths{(folder / "model").string(), (folder / "images").string(),
                                            (folder / "depths").string(), (folder / "normals").string()};
  const auto quiet = [](const std::string&, double) {};
  const auto never = [] { return false; };

  Clock::time_point start = Clock::now();
  vesk::depth::writeDepthOutputs(paths, false, quiet, never, 300000, std::nullopt, {}, timedModel);
  const double maps = seconds(start);
  const double mapsModel = modelSeconds;
  std::printf("maps: %d images in %.2f s, %.2f images/s; depth model %.2f s (%.0f%%), the rest %.2f s\n",
              images, maps, images / maps, mapsModel, 100.0 * mapsModel / maps, maps - mapsModel);

  modelSeconds = 0.0;
  start = Clock::now();
  const std::int32_t points =
      vesk::depth::writeDepthOutputs(paths, true, quiet, never, 300000, std::nullopt, {}, timedModel);
  const double dense = seconds(start) - modelSeconds - (maps - mapsModel);
  std::printf("dense points: %d points from %d images in %.2f s beyond the maps, %.0f points/s\n", points,
              images, dense, points / dense);
  fs::remove_all(folder);
  return 0;
}
