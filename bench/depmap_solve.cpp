// Depmap's solve against COLMAP's mapper on the same database of the same rendered scene (a
// textured, waved plane with its inverse depth in blue, read by the stand-in depth model unless
// tools/depth holds a real one): wall time and pose error of each, in the same run. Not a test.

#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/tool_discovery.h"
#include "depth/depth_model.h"
#include "depth/ort_library.h"
#include "files/colmap_model.h"
#include "files/colmap_observations.h"
#include "solve/colmap_runner.h"
#include "tests/support/plane_scene.h"
#include "tests/support/stand_in_models.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vesk;

namespace {

// Renders a scene with known camera centres, extracts and matches features once, then times two
// solvers on that same data. The database is copied before the first solve, so both start from
// equal input. Each result is read back from disk and aligned to the true centres before its
// errors are taken, because a solved model has its own origin, orientation and scale. Clocks stop
// before that check, so only solving is timed.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct PoseError {
  // Solved images whose names belong to the scene; at 0 the two errors below were not measured and
  // merely keep their defaults.
  int registered = 0;
  double centre = 0.0;    // worst centre error after a similarity fit, share of the scene size
  double rotation = 0.0;  // worst rotation relative to the first image, degrees
};

// Expects names and centres in the same order, since a name's index picks its true centre.
PoseError poseError(const std::string& folder, const std::vector<std::string>& names, const std::vector<double>& centres,
                    double sceneSize) {
  PoseError error;
  if (!gs::colmap::hasModel(folder)) return error;
  const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(folder, false);
  std::vector<depth::D3> solved, truth;
  std::vector<depth::Mat3> rotations;
  for (const gs::colmap::Image& image : model.images) {
    const depth::Pose pose{depth::rotationFromQuaternion({image.qw, image.qx, image.qy, image.qz}), {image.tx, image.ty, image.tz}};
    const auto at = std::find(names.begin(), names.end(), image.name);
    // Skipping before any push keeps solved, rotations and truth aligned, so index v means the
    // same image in all three.
    if (at == names.end()) continue;
    solved.push_back(pose.centre());
    rotations.push_back(pose.rotation);
    // The true centres lie on the x axis, so one number per image describes them.
    truth.push_back({centres[static_cast<std::size_t>(at - names.begin())], 0.0, 0.0});
  }
  error.registered = static_cast<int>(solved.size());
  const std::optional<depth::Similarity> fit = depth::fitSimilarity(solved, truth);
  if (!fit) return error;
  for (std::size_t v = 0; v < solved.size(); ++v) {
    const depth::D3 s = fit->rotation.apply(solved[v]);
    // Distance left after scale * rotation * centre + translation, compared with the true centre.
    const double d = std::hypot(fit->scale * s.x + fit->translation.x - truth[v].x, fit->scale * s.y + fit->translation.y - truth[v].y,
                                fit->scale * s.z + fit->translation.z - truth[v].z);
    error.centre = std::max(error.centre, d / sceneSize);
    // Multiplying by the first rotation transposed cancels the model's arbitrary world
    // orientation. Any turn that remains counts as error, which takes the cameras to share one
    // orientation.
    const depth::Mat3 r = rotations[v].compose(rotations[0].transposed());
    const double trace = r.rows[0].x + r.rows[1].y + r.rows[2].z;
    // A rotation's trace is 1 + 2 cos(angle): a trace of 3 gives 0 degrees, and 2 gives acos(0.5)
    // = 60. The clamp stops rounding from pushing the argument past 1, where acos returns NaN.
    error.rotation = std::max(error.rotation, std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / M_PI);
  }
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 4 views; text that isn't a number reads as 0 and so becomes 4 too.
  const int views = argc > 1 ? std::max(4, std::atoi(argv[1])) : 16;
  const fs::path root = fs::temp_directory_path() / "vesk-bench-depmap";
  // The folder name is fixed, so leftovers of an interrupted run must go before anything is
  // written.
  fs::remove_all(root);
  Project project;
  project.folder = (root / "project").string();
  fs::create_directories(framesDir(project.folder));
  // The fourth value shrinks as views grow, 2.1 / 16 = 0.13 by default, so its product with the
  // view count stays 2.1.
  const testsupport::PlaneCameras cameras{320, 240, 300.0, 2.1 / views, 1, true, 0.6};
  std::vector<std::string> names;
  for (int i = 1; i <= views; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.png", i);
    names.emplace_back(name);
  }
  const std::vector<double> centres =
      testsupport::writePlaneScene(framesDir(project.folder), (root / "truth").string(), names, cameras);
  double sceneSize = 0.0;
  {
    // Starts inverted so that the first point sets both corners; the box's diagonal then becomes
    // the scene size that centre errors are divided by.
    depth::D3 low{1e9, 1e9, 1e9}, high{-1e9, -1e9, -1e9};
    for (const auto& p : gs::colmap::readPointList((root / "truth").string())) {
      low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
      high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
    }
    sceneSize = std::hypot(high.x - low.x, high.y - low.y, high.z - low.z);
  }
  if (!depth::DepthModel::available())
    testsupport::useStandInTools((root / "tools").string(), {true, false, testsupport::planeStandInFocal(cameras)});
  project.sparse.useGPU = false;
  // Matches the rendered cameras: focal length 300, and the principal point in the middle of
  // 320x240.
  project.knownIntrinsics = KnownIntrinsics{300, 300, 160, 120, "PINHOLE"};

  LogStore log(1000);
  std::atomic<bool> cancel{false};
  ColmapRunner runner(findColmap(""), &log, &cancel, nullptr);
  if (runner.colmapPath().empty()) {
    std::fprintf(stderr, "COLMAP is not installed\n");
    return 1;
  }
  fs::create_directories(project.colmapDir());
  CameraGroup group{.name = "all frames", .kind = "images", .images = names, .cameraModel = "PINHOLE",
                    .cameraParams = project.knownIntrinsics->colmapParams()};
  // The temporary stream closes at the end of this statement, so the list is fully on disk before
  // feature extraction is given its path.
  std::ofstream(root / "list.txt") << [&] {
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    return list;
  }();
  runner.extractFeatures(project, &group, (root / "list.txt").string(), "features", {});
  runner.matchWithColmap(project, Matcher::Exhaustive, false, "", {});
  // Must come after matching and before Depmap runs, so the mapper gets the matches but nothing a
  // later step changes in the project's database.
  fs::copy_file(databasePath(project), root / "colmap.db");

  Clock::time_point start = Clock::now();
  runner.runDepmap(project, {}, {});
  const double depmapSeconds = seconds(start);
  // COLMAP numbers its models from 0 and may write several; only the first is measured, on both
  // sides.
  const PoseError depmap = poseError(sparseDir(project) + "/0", names, centres, sceneSize);

  // The mapper expects its output folder to exist already.
  fs::create_directories(root / "colmap-sparse");
  start = Clock::now();
  runner.step("mapper", {"mapper", "--database_path", (root / "colmap.db").string(), "--image_path", framesDir(project.folder),
                         "--output_path", (root / "colmap-sparse").string()},
              {}, {}, false, false);
  const double colmapSeconds = seconds(start);
  const PoseError colmap = poseError((root / "colmap-sparse" / "0").string(), names, centres, sceneSize);

  std::printf("%d views of 320x240\n", views);
  // Centre error is held as a share, so 0.002 prints as 0.200%.
  std::printf("depmap:        %6.2f s, %d registered, centre error %.3f%% of the scene, rotation %.3f deg\n", depmapSeconds,
              depmap.registered, 100 * depmap.centre, depmap.rotation);
  std::printf("colmap mapper: %6.2f s, %d registered, centre error %.3f%% of the scene, rotation %.3f deg\n", colmapSeconds,
              colmap.registered, 100 * colmap.centre, colmap.rotation);
  fs::remove_all(root);
  return 0;
}
