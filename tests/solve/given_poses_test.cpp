// Triangulating an imported reconstruction from its own poses, against the real COLMAP.

#include "solve/given_poses.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/colmap_binary.h"
#include "files/colmap_model.h"
#include "solve/colmap_runner.h"
#include "tests/solve/fake_colmap.h"
#include "tests/solve/wall_frames.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::ScratchFolder;

// A pinhole camera moves a point by focal * step / depth pixels, so at focal 200 and depth 5 one
// unit of x is 40 px. kStep below is that relation solved for the step. Changing one of these
// values without the others would make the given poses disagree with the rendered frames.
constexpr double kFocal = 200.0;
constexpr double kWallDepth = 5.0;
// The wall's blocks move kWallShift px a frame: the camera slides this far along x.
constexpr double kStep = colmaptest::kWallShift * kWallDepth / kFocal;

// An imported PINHOLE model of the sliding camera, with the given untracked points.
void writeGivenModel(const fs::path& folder, const std::vector<std::string>& names,
                     const std::vector<model::Point3D>& points) {
  fs::create_directories(folder);
  gs::colmap::CameraModel camera;
  camera.id = 1;
  // Model 1 is COLMAP's PINHOLE, whose parameters are fx, fy, cx and cy in that order.
  camera.modelId = 1;
  camera.width = colmaptest::kWallWidth;
  camera.height = colmaptest::kWallHeight;
  camera.params = {kFocal, kFocal, 160.0, 120.0};
  model::writeCameras((folder / "cameras.bin").string(), {{1, camera}});
  std::vector<model::Image> images;
  for (std::size_t i = 0; i < names.size(); ++i) {
    model::Image image;
    // Ids start at 1, in the order of the names, and are what a point's track refers to.
    image.id = static_cast<uint32_t>(i + 1);
    image.name = names[i];
    image.cameraId = 1;
    // COLMAP stores the world-to-camera translation, which is minus the camera's centre when there
    // is no rotation. A camera that slides to +kStep * i therefore gets a negative x.
    image.translation = {-kStep * static_cast<double>(i), 0.0, 0.0};
    images.push_back(image);
  }
  model::writeImages((folder / "images.bin").string(), images);
  model::writePoints((folder / "points3D.bin").string(), points);
}

class GivenPoses : public ::testing::Test {
 protected:
  // Only the project's colmap folder is created here. The import has to be written by the test,
  // and the dataset folder is left for triangulateGivenPoses to make.
  void SetUp() override {
    project_.folder = (scratch_.path() / "project").string();
    project_.externalDataset = (scratch_.path() / "imported").string();
    project_.sparse.maxImageSize = colmaptest::kWallWidth;
    project_.sparse.maxFeatures = 1500;
    // The tests hand the runner no Vulkan context, so matching has to go through COLMAP.
    project_.sparse.gpuMatching = false;
    fs::create_directories(project_.folder + "/colmap");
  }
  ColmapRunner::Progress progress() {
    return [](const std::string&, std::optional<double>) {};
  }
  // Compares only the start of a line, because the log lines looked for go on with measured
  // values.
  bool logStarts(const std::string& text) const {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text.rfind(text, 0) == 0) return true;
    }
    return false;
  }

  ScratchFolder scratch_{"given-poses"};
  // The character after "f" is the frame's number, which the pose check below reads back from the
  // name.
  std::vector<std::string> names_ = {"f0.png", "f1.png", "f2.png", "f3.png", "f4.png"};
  LogStore log_{5000};
  std::atomic<bool> cancel_{false};
  Project project_;
};

// Runs the whole path on rendered frames: write the import, triangulate, then read the resulting
// dataset and compare it with what was given.
TEST_F(GivenPoses, AnImportedPinholeModelGainsPointsOnItsOwnCameras) {
  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "colmap is not installed";
  const fs::path imported = project_.externalDataset;
  colmaptest::renderWallFrames(imported / "images", names_);
  model::Point3D given;
  given.id = 7;
  // This point lies at the wall's depth and has no track, so it can be recognised in the result by
  // its coordinates.
  given.xyz = {0.5, 0.25, kWallDepth};
  writeGivenModel(imported / "sparse" / "0", names_, {given});

  ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
  ASSERT_TRUE(runner.triangulateGivenPoses(project_, progress()));

  const std::string sparse = datasetDir(project_.folder) + "/sparse/0";
  const std::vector<model::Point3D> points = model::readPoints(sparse + "/points3D.bin");
  // Far more than the single given point, so the points must come from matches between the frames.
  // This also guards the indexing from the end further down.
  ASSERT_GT(points.size(), 50u);
  // The points lie on the wall the frames were rendered from, so the poses were used as given.
  std::vector<double> depths;
  for (const model::Point3D& point : points) depths.push_back(point.xyz[2]);
  // nth_element puts the middle depth in place without a full sort. The median is used because a
  // few badly triangulated points would pull a mean away from the wall.
  std::nth_element(depths.begin(), depths.begin() + depths.size() / 2, depths.end());
  EXPECT_NEAR(depths[depths.size() / 2], kWallDepth, 0.1);
  // The given point comes last with a fresh id and no track.
  EXPECT_EQ(points.back().xyz, given.xyz);
  EXPECT_TRUE(points.back().track.empty());
  EXPECT_GT(points.back().id, points[points.size() - 2].id);

  // Cameras and poses stay where they were.
  const std::vector<model::Image> images = model::readImages(sparse + "/images.bin");
  ASSERT_EQ(images.size(), names_.size());
  for (const model::Image& image : images) {
    // Images are matched by name and not by their place in the list: "f3.png" gives 3. This works
    // for one-digit frame numbers only.
    const std::size_t i = static_cast<std::size_t>(image.name[1] - '0');
    // The tolerance leaves room for rounding only, so a solver that refined the poses even
    // slightly would fail here.
    EXPECT_NEAR(image.translation[0], -kStep * static_cast<double>(i), 1e-9) << image.name;
  }
  const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(sparse, false);
  for (const auto& [id, camera] : model.cameras) {
    EXPECT_EQ(camera.params, (std::vector<double>{kFocal, kFocal, 160.0, 120.0}));
  }
  for (const std::string& name : names_) {
    EXPECT_TRUE(fs::is_regular_file(datasetDir(project_.folder) + "/images/" + name));
  }
  EXPECT_TRUE(logStarts("Points kept within 4 px of every view ("));
  EXPECT_TRUE(logStarts("The given cameras fit the photos' matches to "));
  EXPECT_TRUE(logStarts("Triangulated "));

  // Done once: the marker and the model make the next call a no-op.
  EXPECT_TRUE(fs::is_regular_file(triangulatedMarkerPath(project_.folder)));
  // False means that there was nothing to do, whereas the first call returned true.
  EXPECT_FALSE(runner.triangulateGivenPoses(project_, progress()));
}

TEST_F(GivenPoses, AnImageNameOutsideThePhotosIsRefusedBeforeAnythingIsWritten) {
  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "colmap is not installed";
  const fs::path imported = project_.externalDataset;
  colmaptest::renderWallFrames(imported / "images", names_);
  const std::string dataset = datasetDir(project_.folder);
  fs::create_directories(dataset);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the runner starts.
  std::ofstream(dataset + "/keep.txt") << "earlier dataset";
  // One name climbs out of the photo folder and the other is absolute. Joined to a folder, both
  // would point outside it.
  for (const std::string& bad : {std::string("../f0.png"), std::string("/tmp/f0.png")}) {
    std::vector<std::string> names = names_;
    names[1] = bad;
    writeGivenModel(imported / "sparse" / "0", names, {});
    ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
    try {
      runner.triangulateGivenPoses(project_, progress());
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::runtime_error& error) {
      // The message has to quote the refused name. EXPECT_THROW would check the exception's type
      // but not its text.
      EXPECT_NE(std::string(error.what()).find(bad), std::string::npos) << error.what();
    }
    // The earlier dataset must survive a refused import, so the names have to be checked before
    // the old dataset is replaced.
    EXPECT_TRUE(fs::is_regular_file(dataset + "/keep.txt"));
    EXPECT_FALSE(fs::exists(fs::path(project_.folder) / "colmap" / "triangulated"));
  }
}

// A stand-in COLMAP that writes no database: the run ends after matching, which is what the
// cases look at.
TEST_F(GivenPoses, ALargeImportMatchesInSequenceWithTheResolvedTreeAndTakesDottedNames) {
  // The fake never reads the tree, so it is enough that the file exists.
  const fs::path tree = scratch_.path() / "vocab_tree.bin";
  std::ofstream(tree) << "tree";
  const std::vector<std::string> withTree = {"--SequentialMatching.loop_detection", "1",
                                             "--SequentialMatching.vocab_tree_path", tree.string()};
  struct Case { const char* prefix; std::string setting; std::vector<std::string> loopArguments; };
  // The second case names a tree file that doesn't exist and expects matching without loop
  // detection. The third gives names such as "IMG..1000.jpg", where the two dots are part of a
  // file name and must not be taken for a parent folder.
  for (const Case& c : {Case{"IMG_", tree.string(), withTree},
                        Case{"IMG_", (scratch_.path() / "missing.bin").string(), {}},
                        Case{"IMG..", tree.string(), withTree}}) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.setting);
    std::vector<std::string> names;
    // 301 images are enough here for the sequential matcher to be chosen. The numbers run from
    // 1000 to 1300, so the names have equal length and sort in order.
    for (int i = 0; i < 301; ++i) names.push_back(c.prefix + std::to_string(1000 + i) + ".jpg");
    writeGivenModel(fs::path(project_.externalDataset) / "sparse" / "0", names, {});
    // A new fake for each round keeps runs() free of the previous case's commands.
    colmaptest::FakeColmap colmap;
    project_.sparse.vocabTreePath = c.setting;
    ColmapRunner runner(colmap.location(), &log_, &cancel_, nullptr);
    EXPECT_THROW(runner.triangulateGivenPoses(project_, progress()), std::runtime_error);
    std::vector<std::string> loop;
    bool matchedInSequence = false;
    for (const std::vector<std::string>& run : colmap.runs()) {
      if (run.empty() || run[0] != "sequential_matcher") continue;
      matchedInSequence = true;
      // Gathers the two loop options with their values in command order. It relies on each value
      // being a separate argument right after its option.
      for (std::size_t a = 0; a < run.size(); ++a)
        if (run[a].rfind("--SequentialMatching.loop_detection", 0) == 0 ||
            run[a].rfind("--SequentialMatching.vocab_tree_path", 0) == 0)
          loop.insert(loop.end(), {run[a], run[a + 1]});
    }
    // Needed for the case with the missing tree: its expected list is empty, which would also hold
    // if no sequential matcher had run.
    EXPECT_TRUE(matchedInSequence);
    EXPECT_EQ(loop, c.loopArguments);
  }
}

TEST(NeedsTriangulation, OnlyFewUntrackedPointsOverMoreThanTwoImages) {
  ScratchFolder scratch("needs-triangulation");
  const std::vector<std::string> three = {"a.png", "b.png", "c.png"};
  model::Point3D tracked;
  // One observation, in image 1 at keypoint 0, makes the point tracked. A single such point among
  // untracked ones is enough for the answer to be false.
  tracked.track = {{1, 0}};
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<model::Point3D> points;
    bool expected;
  };
  // The last two cases fix the limit for three images: 1499 untracked points still need
  // triangulation, 1500 do not.
  const std::vector<Case> cases = {
      {"three images, no points", three, {}, true},
      {"two images", {"a.png", "b.png"}, {}, false},
      {"a tracked point", three, {model::Point3D{}, tracked}, false},
      {"1500 points for three images", three, std::vector<model::Point3D>(1500), false},
      {"1499 points for three images", three, std::vector<model::Point3D>(1499), true},
  };
  for (const Case& c : cases) {
    // The description doubles as the folder's name, so the descriptions have to differ.
    const fs::path folder = scratch.path() / c.what;
    writeGivenModel(folder, c.names, c.points);
    EXPECT_EQ(needsTriangulation(folder.string()), c.expected) << c.what;
  }
  // A model that can't be read gives false and must not throw.
  EXPECT_FALSE(needsTriangulation((scratch.path() / "missing").string()));
  const fs::path broken = scratch.path() / "broken";
  writeGivenModel(broken, three, {});
  // Two bytes are less than the 8-byte image count that images.bin starts with, so reading stops
  // at once.
  std::ofstream(broken / "images.bin", std::ios::trunc) << "no";
  EXPECT_FALSE(needsTriangulation(broken.string()));
}

TEST(MedianEpipolarAngle, MeasuresMatchesAgainstTheGivenPoses) {
  GivenPose a, b;
  a.fx = a.fy = b.fx = b.fy = 100.0;
  b.translation = {-1.0, 0.0, 0.0};  // b sits one unit right of a
  // A point at depth 4 seen by both: exact matches lie on their epipolar lines.
  std::vector<std::array<double, 4>> exact;
  for (double x : {-1.0, 0.0, 2.0}) {
    // Each entry holds x and y in a, then x and y in b. The point (2, 1, 4) gives 100 * 2 / 4 = 50
    // and 25 in a. Seen from b, one unit to the right, x becomes 100 * 1 / 4 = 25 while y stays
    // 25.
    for (double y : {-1.0, 0.5, 1.0}) exact.push_back({100.0 * x / 4, 100.0 * y / 4, 100.0 * (x - 1) / 4, 100.0 * y / 4});
  }
  ASSERT_TRUE(medianEpipolarAngle(a, b, exact));
  EXPECT_NEAR(*medianEpipolarAngle(a, b, exact), 0.0, 1e-9);
  // Moving b's matches 1 px off the horizontal epipolar lines tilts them by atan(1 / 100).
  std::vector<std::array<double, 4>> off = exact;
  for (auto& m : off) m[3] += 1.0;
  // The result is in degrees: atan(0.01) is about 0.573.
  EXPECT_NEAR(*medianEpipolarAngle(a, b, off), std::atan(0.01) * 180.0 / 3.141592653589793, 1e-6);
  // Without matches there is no median, so the result is empty and not zero, which would read as a
  // perfect fit.
  EXPECT_FALSE(medianEpipolarAngle(a, b, {}));
  EXPECT_FALSE(medianEpipolarAngle(a, a, exact));  // no baseline
  // With an even count the higher of the two middle values is taken: 1, 2, 3, 4 gives 3. The input
  // need not be sorted.
  EXPECT_EQ(upperMedian({3.0, 1.0, 2.0, 4.0}), 3.0);
  EXPECT_EQ(upperMedian({5.0}), 5.0);
}

}  // namespace
}  // namespace vesk
