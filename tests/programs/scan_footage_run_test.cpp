// Runs the built QuillaneCLI on a folder that holds a lidar scan and a video of the same room,
// and checks that the footage is placed and trained in the scan's coordinates: COLMAP reads the
// cameras, Open3D the splats.
#include "core/child_process.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "tests/support/outside_tools.h"
#include "tests/support/quillane_cli.h"
#include "tests/support/scan_walk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::vector<float> thumbnail(const std::string& path) {
  const std::optional<gs::RGB8Image> image = gs::readImage(path, false);
  if (!image) return {};
  const gs::RGB8Image small = gs::resizeImage(*image, 40, 30);
  return {small.pixels.begin(), small.pixels.end()};
}

double difference(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::fabs(a[i] - b[i]);
  return sum / std::max<std::size_t>(1, a.size());
}

struct Camera {
  std::string name;
  double centre[3];
};

// The registered images of a model as COLMAP writes them in its text form.
std::vector<Camera> colmapCameras(const fs::path& model, const fs::path& scratch) {
  fs::create_directories(scratch);
  ProcessOptions options;
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  const ProcessResult converted = runProcess(
      "colmap", {"model_converter", "--input_path", model.string(), "--output_path", scratch.string(), "--output_type", "TXT"},
      {}, options);
  EXPECT_EQ(converted.exitCode, 0);
  std::vector<Camera> cameras;
  std::ifstream in(scratch / "images.txt");
  std::string line;
  bool poseLine = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;  // each image takes two lines, its points' may be empty
    if (poseLine) {
      std::istringstream fields(line);
      long id, camera;
      double q[4], t[3];
      Camera c;
      fields >> id >> q[0] >> q[1] >> q[2] >> q[3] >> t[0] >> t[1] >> t[2] >> camera >> c.name;
      // centre = -R^T t, R from the unit quaternion (w, x, y, z)
      const double w = q[0], x = q[1], y = q[2], z = q[3];
      const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                              {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                              {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
      for (int k = 0; k < 3; ++k) c.centre[k] = -(r[0][k] * t[0] + r[1][k] * t[1] + r[2][k] * t[2]);
      cameras.push_back(c);
    }
    poseLine = !poseLine;
  }
  return cameras;
}

TEST(ScanFootageRun, AWalkFilmedInAScannedRoomTrainsInTheScansCoordinates) {
  const fs::path folder = fs::temp_directory_path() / ("vesk_scan_footage_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  testsupport::ScanWalkOptions options;
  options.folder = (folder / "room").string();
  options.renders = (folder / "renders").string();
  options.pointSpacing = 0.15;
  const testsupport::ScanWalk walk = testsupport::makeScanWalk(options);

  ProcessOptions cli;
  cli.environment["XDG_CONFIG_HOME"] = (folder / "config").string();
  cli.environment["QT_QPA_PLATFORM"] = "offscreen";
  const ProcessResult run = runProcess(cliPath(),
                                       {"run", options.folder, "--out", (folder / "out").string(), "--frames", "20",
                                        "--iterations", "200", "--resolution", "320", "--cpu-matching"},
                                       {}, cli);
  std::string output;
  for (const std::string& line : run.lastLines) output += line + "\n";
  ASSERT_EQ(run.exitCode, 0) << output;
  const fs::path project = folder / "out" / "room_quillane";

  // Every solved frame is where it was filmed from, in the scan's metres.
  std::vector<std::vector<float>> rendered;
  for (const std::string& picture : walk.framePictures) rendered.push_back(thumbnail(picture));
  const std::vector<Camera> cameras = colmapCameras(project / "dataset" / "sparse" / "0", folder / "model");
  ASSERT_GE(cameras.size(), 16u) << output;
  // COLMAP verifies its matches with RANSAC on a thread pool, so now and then, under load, a frame
  // or two registers a decimetre off while the rest sit within 3 cm. A frame taken for its
  // neighbour (0.31 m apart), a misfitted walk or several stray frames are still caught.
  std::vector<double> errors;
  std::size_t stray = 0;
  for (const Camera& camera : cameras) {
    const std::vector<float> seen = thumbnail((project / "dataset" / "images" / camera.name).string());
    ASSERT_FALSE(seen.empty()) << camera.name;
    std::size_t best = 0;
    for (std::size_t i = 1; i < rendered.size(); ++i) {
      if (difference(seen, rendered[i]) < difference(seen, rendered[best])) best = i;
    }
    const auto& truth = walk.frameCentres[best];
    const double error = std::hypot(camera.centre[0] - truth[0], camera.centre[1] - truth[1], camera.centre[2] - truth[2]);
    EXPECT_LT(error, 0.25) << camera.name << " looks like frame " << best;
    if (error >= 0.05) ++stray;
    errors.push_back(error);
  }
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.04);
  EXPECT_LE(stray, cameras.size() / 10) << stray << " of " << cameras.size() << " frames 5 cm or more from where they were filmed";

  // The splats lie in the room the scan measured.
  const fs::path scene = project / "output" / "scene.ply";
  ASSERT_TRUE(fs::exists(scene)) << output;
  std::vector<std::string> lines;
  const int read = testsupport::runPython(
      "import sys, numpy, open3d\n"
      "p = numpy.asarray(open3d.io.read_point_cloud(sys.argv[1]).points)\n"
      "low = numpy.array([float(v) for v in sys.argv[2:5]]); high = numpy.array([float(v) for v in sys.argv[5:8]])\n"
      "inside = numpy.all((p >= low) & (p <= high), axis=1)\n"
      "print(len(p), int(inside.sum()))\n",
      {scene.string(), std::to_string(walk.low[0] - 0.1), std::to_string(walk.low[1] - 0.1),
       std::to_string(walk.low[2] - 0.1), std::to_string(walk.high[0] + 0.1), std::to_string(walk.high[1] + 0.1),
       std::to_string(walk.high[2] + 0.1)},
      lines, folder.string());
  ASSERT_EQ(read, 0) << (lines.empty() ? "" : lines.back());
  ASSERT_FALSE(lines.empty());
  std::istringstream counts(lines.back());
  std::size_t splats = 0, inside = 0;
  counts >> splats >> inside;
  EXPECT_GT(splats, 1000u);
  EXPECT_GE(inside, splats * 98 / 100) << inside << " of " << splats << " splats inside the scan";

  if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace
}  // namespace vesk
