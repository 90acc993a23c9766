/*
 * Checks that a solve of scanner views and the user's frames together is carried back into the
 * scan by the views whose scan poses are known. The first half tests the mathematics on invented
 * walks: fitViews finds the similarity from pose pairs and viewResiduals measures how well it
 * holds. FinishTest then writes a small project with floor scan, record, frames and COLMAP model,
 * calls finish, and reads the dataset and the log. Its prepare must run before finish, and fields
 * that steer it, such as yourName_, must be set before prepare.
 */
#include "scan/scan_view_fit.h"

#include "core/log_store.h"
#include "core/project.h"
#include "core/project_paths.h"
#include "files/colmap_binary.h"
#include "files/image_io.h"
#include "selfcheck/scanner_capture_fixtures.h"
#include "tests/support/colmap_cli.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace vesk {
namespace {

using ScanPlacement::ViewPose;
constexpr double kDegree = 3.141592653589793 / 180.0;

depth::D3 scaled(const depth::D3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
double distance(const depth::D3& a, const depth::D3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Scan poses of a walk, and the same views in a solve's frame: scan = s * R * solve + t.
struct Walk {
  depth::Similarity truth;
  std::vector<ViewPose> solve, scan;
};

// The centre noise is in units of the solve, which are 2.5 m each in the scan, and the angle is in
// radians. The fixed seed gives the same walk on each run, and zero noise gives exact pairs.
Walk makeWalk(std::size_t count, double centreNoise, double angleNoise) {
  Walk walk;
  walk.truth.scale = 2.5;
  walk.truth.rotation = depth::rotationFromAxisAngle({0.3, -0.5, 0.8}, 1.1);
  walk.truth.translation = {4.0, -2.0, 1.5};
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  const depth::Mat3 inverse = walk.truth.rotation.transposed();
  for (std::size_t i = 0; i < count; ++i) {
    ViewPose scan;
    scan.rotation = depth::rotationFromAxisAngle({0.1, 0.2, 1.0}, 0.4 * static_cast<double>(i));
    scan.centre = {1.5 * static_cast<double>(i), std::sin(static_cast<double>(i)) * 2.0, 1.6};
    walk.scan.push_back(scan);
    // The solve's pose of the same camera, then a little noise.
    ViewPose solve;
    const depth::D3 shifted = {scan.centre.x - walk.truth.translation.x, scan.centre.y - walk.truth.translation.y,
                               scan.centre.z - walk.truth.translation.z};
    // The inverse of scan = s * R * solve + t: subtract t, turn back, divide by s.
    solve.centre = scaled(inverse.apply(shifted), 1.0 / walk.truth.scale);
    solve.centre = {solve.centre.x + centreNoise * noise(random), solve.centre.y + centreNoise * noise(random),
                    solve.centre.z + centreNoise * noise(random)};
    // Only the axis is drawn at random; the angle passed is the same for each view.
    const depth::Mat3 jitter =
        depth::rotationFromAxisAngle({noise(random), noise(random), noise(random)}, angleNoise);
    // These rotations go from world to camera. A solve point is first turned into the scan's axes
    // by the truth, then into the camera, so the truth stands on the right and the jitter, in
    // camera axes, on the left.
    solve.rotation = jitter.compose(scan.rotation.compose(walk.truth.rotation));
    walk.solve.push_back(solve);
  }
  return walk;
}

TEST(FitViews, RecoversAKnownSimilarityThroughNoiseAndOutliers) {
  // 4 mm of solve noise is 1 cm in the scan; 0.2° of rotation noise.
  Walk walk = makeWalk(12, 0.004, 0.2 * kDegree);
  // One view solved 20° off and one 2 m off: neither may pull the fit.
  walk.solve[3].rotation = depth::rotationFromAxisAngle({1, 0, 0}, 20 * kDegree).compose(walk.solve[3].rotation);
  // Dividing by the scale of 2.5 makes this 0.8 in the solve, which is 2 m once carried into the
  // scan.
  walk.solve[7].centre.x += 2.0 / walk.truth.scale;
  const auto fit = ScanPlacement::fitViews(walk.solve, walk.scan);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->scale, walk.truth.scale, 0.01);
  // One carried point tests scale, rotation and translation together, where comparing them one by
  // one could hide errors that add up.
  const depth::D3 probe = {1.0, 2.0, -1.0};
  EXPECT_LT(distance(ScanPlacement::applySimilarity(*fit, probe), ScanPlacement::applySimilarity(walk.truth, probe)),
            0.03);
  const auto [d, a] = ScanPlacement::viewResiduals(walk.solve, walk.scan, *fit);
  // The residuals are medians over all twelve views, so the two spoilt ones do not raise them.
  // With 1 cm of noise along each axis the middle distance is about 1.5 cm.
  EXPECT_LT(d, 0.02);
  EXPECT_LT(a, 0.5);
  // A residual of exactly zero would mean that the noise never reached the solve.
  EXPECT_GT(d, 0.0);
}

TEST(FitViews, NeedsThreeSpreadPairsOfOneLength) {
  const Walk walk = makeWalk(4, 0.0, 0.0);
  const std::vector<ViewPose> two(walk.solve.begin(), walk.solve.begin() + 2);
  const std::vector<ViewPose> three(walk.solve.begin(), walk.solve.begin() + 3);
  EXPECT_FALSE(ScanPlacement::fitViews(two, {walk.scan.begin(), walk.scan.begin() + 2}));
  // Lists of different lengths are refused, since views are paired by position: three solved poses
  // against four from the scan.
  EXPECT_FALSE(ScanPlacement::fitViews(three, walk.scan));
  EXPECT_TRUE(ScanPlacement::fitViews(three, {walk.scan.begin(), walk.scan.begin() + 3}));
  std::vector<ViewPose> together = walk.solve;
  // With all centres in one place there is no length to take a scale from, however many views
  // there are.
  for (ViewPose& pose : together) pose.centre = {1, 1, 1};
  EXPECT_FALSE(ScanPlacement::fitViews(together, walk.scan));
}

TEST(ViewResiduals, AreMediansOfDistanceAndAngle) {
  Walk walk = makeWalk(5, 0.0, 0.0);
  // Scan centres moved by 0, 0.1, 0.2, 0.6, 0.9 m and one view turned 6°: medians 0.2 m and 0°.
  const double moves[] = {0.0, 0.1, 0.2, 0.6, 0.9};
  for (std::size_t i = 0; i < 5; ++i) walk.scan[i].centre.z += moves[i];
  walk.scan[2].rotation = depth::rotationFromAxisAngle({0, 1, 0}, 6 * kDegree).compose(walk.scan[2].rotation);
  const auto [d, a] = ScanPlacement::viewResiduals(walk.solve, walk.scan, walk.truth);
  // The middle of the five is 0.2, where the mean would be 0.36. One turned view of five leaves
  // the middle angle at zero.
  EXPECT_NEAR(d, 0.2, 1e-9);
  EXPECT_NEAR(a, 0.0, 1e-6);
  for (std::size_t i = 0; i < 5; ++i) {
    // View 2 is now turned twice about the same axis, by 12° in all, and the other four by 6°. The
    // median is therefore 6, which also shows that the angle is given in degrees.
    walk.scan[i].rotation = depth::rotationFromAxisAngle({0, 1, 0}, 6 * kDegree).compose(walk.scan[i].rotation);
  }
  EXPECT_NEAR(ScanPlacement::viewResiduals(walk.solve, walk.scan, walk.truth).second, 6.0, 1e-6);
}

namespace fs = std::filesystem;

// A floor scan, scanner views and the user's frames looking down at it, and a solve of both in
// its own frame (scan = 2 * R * solve + t).
class FinishTest : public testsupport::TempFolderTest {
 protected:
  // The record and the scan group name four scanner views in any case; scannerViews says how many
  // of them the solve holds. A test may call this again in the same folder: record and model are
  // then written over.
  void prepare(int scannerViews, double viewError) {
    project_.folder = path("project");
    const fs::path frames = framesDir(project_.folder);
    fs::create_directories(frames);
    std::vector<TestLasPoint> floor;
    for (int x = 0; x < 60; ++x)
      for (int y = 0; y < 60; ++y) floor.push_back({10 + x * 0.02, 20 + y * 0.02, 0, 200, 90, 40});
    testsupport::writeBytes(path("floor.las"), makeTestLas(floor, 2, 3));
    ScanRecord record;
    record.source = path("floor.las");
    record.size = 64;
    record.focal = 32;
    truth_.scale = 2.0;
    truth_.rotation = depth::rotationFromAxisAngle({0.2, 1.0, -0.4}, 0.7);
    truth_.translation = {3.0, -1.0, 0.5};
    gs::RGB8Image grey;
    grey.width = grey.height = 64;
    grey.pixels.assign(64 * 64 * 3, 100);
    // The quaternion is half a turn about x, so it flips y and z: a camera that would look along
    // +z looks down at the floor.
    const depth::Mat3 down = depth::rotationFromQuaternion({0, 1, 0, 0});
    std::vector<model::Image> solve;
    CameraGroup scanGroup, videoGroup;
    scanGroup.kind = "scan";
    videoGroup.kind = "video";
    const auto add = [&](const std::string& name, std::uint32_t camera, const depth::D3& centre, double error) {
      // A name that leads out of the frames folder goes into the solve alone. Written as a
      // picture, it would land outside the test's folder.
      if (staysInside(name)) {
        ASSERT_TRUE(gs::writeJpeg((frames / name).string(), grey, 90));
      }
      // The solve's pose of a camera at the scan centre (plus error along z), looking down.
      const depth::D3 shifted = {centre.x - truth_.translation.x, centre.y - truth_.translation.y,
                                 centre.z + error - truth_.translation.z};
      const depth::D3 inSolve = scaled(truth_.rotation.transposed().apply(shifted), 1.0 / truth_.scale);
      model::Image image;
      image.id = static_cast<std::uint32_t>(solve.size() + 1);
      image.name = name;
      image.cameraId = camera;
      // World to camera again: the solve's axes are turned into the scan's, then into the
      // camera's.
      const depth::Mat3 r = down.compose(truth_.rotation);
      image.rotation = model::fromMat3(r);
      const depth::D3 t = r.apply(inSolve);
      image.translation = {-t.x, -t.y, -t.z};
      solve.push_back(image);
    };
    for (int i = 0; i < 4; ++i) {
      const std::string name = "f0000" + std::to_string(i + 1) + "_v00.jpg";
      const depth::D3 centre = {10.2 + 0.6 * i, 20.3 + 0.2 * (i % 2), 1.0};
      // The translation is minus the rotated centre. Half a turn about x makes (x, y, z) into (x,
      // -y, -z), and the minus gives (-x, y, z).
      record.views.push_back({name, "pano", {0, 1, 0, 0}, {-centre.x, centre.y, centre.z}});
      scanGroup.images.push_back(name);
      // viewError turns the solved walk (not its cameras) about the vertical, in radians: no
      // similarity with the cameras' own rotation can take that out.
      const depth::D3 off = {centre.x - 11.1, centre.y - 20.4, 0.0};
      // The turn is about the middle of the four centres, 11.1 and 20.4. An error of 1.2 rad is
      // about 69° and moves the outer views, 0.9 m from the middle, by about 1 m. The record above
      // keeps the unturned centres.
      const depth::D3 turned = {11.1 + std::cos(viewError) * off.x - std::sin(viewError) * off.y,
                                20.4 + std::sin(viewError) * off.x + std::cos(viewError) * off.y, centre.z};
      if (i < scannerViews) add(name, 1, turned, 0.0);
    }
    for (int i = 0; i < 3; ++i) {
      const std::string name = i == 1 && !yourName_.empty() ? yourName_ : "u" + std::to_string(i) + ".jpg";
      // With a focal length of 32 and a width of 64, a camera 0.8 m up sees 0.8 m to each side.
      // The first frame thus covers x from 9.6 to 11.2, the whole floor, so all points can take a
      // colour. The list grows with each prepare, so counting from 0 holds after the first one.
      yourCentres_.push_back({10.4 + 0.2 * i, 20.5, 0.8});
      add(name, 2, yourCentres_.back(), 0.0);
      videoGroup.images.push_back(name);
    }
    // A frame in the group but not in the solve, which makes the log speak of 3 of 4.
    videoGroup.images.push_back("unsolved.jpg");
    project_.groups = {scanGroup, videoGroup};
    record.write(scanRecordPath(frames.string(), ""));
    model_ = path("solve");
    fs::create_directories(model_);
    gs::colmap::CameraModel camera;
    // Model 1 is COLMAP's PINHOLE, with two focal lengths and then the centre. One camera is used
    // under two ids: 1 for the scanner's views and 2 for the user's frames.
    camera.modelId = 1;
    camera.width = camera.height = 64;
    camera.params = {32, 32, 32, 32};
    camera.id = 1;
    model::Cameras cameras = {{1, camera}};
    camera.id = 2;
    cameras[2] = camera;
    model::writeCameras(model_ + "/cameras.bin", cameras);
    model::writeImages(model_ + "/images.bin", solve);
    model::writePoints(model_ + "/points3D.bin", {});
  }
  // Only the beginning is compared, so the rest of a log line may change without breaking a test.
  bool logStarts(const std::string& text) const {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text.rfind(text, 0) == 0) return true;
    }
    return false;
  }
  ScanPlacement::Result finish() {
    return ScanPlacement::finish(project_, model_, &log_, [](const std::string&, std::optional<double>) {}, {});
  }

  Project project_;
  std::string model_;
  depth::Similarity truth_;
  std::vector<depth::D3> yourCentres_;
  std::string yourName_;  // in place of the second frame's name
  LogStore log_{5000};

  static bool staysInside(const std::string& name) { return ScanPlacement::staysInside(name); }
};

TEST_F(FinishTest, YourFramesLandInTheScanWhereTheScannersViewsPutThem) {
  prepare(4, 0.0);
  const ScanPlacement::Result result = finish();
  // By default the scanner's views serve the placement only, so the three user frames are all that
  // is left in the dataset.
  EXPECT_EQ(result.views, 3);
  EXPECT_EQ(result.points, 3600u);
  EXPECT_TRUE(logStarts("The adjusted solve back in the scan by 4 of the scanner's views: they agree with it to 0.0 cm"));
  EXPECT_TRUE(logStarts("3 of your 4 frames registered among the scanner's views"));
  EXPECT_TRUE(logStarts("The scanner's 4 views placed yours, and are left out of training"));
  EXPECT_TRUE(logStarts("3,600 of the scan's 3,600 points coloured from your frames"));

  const std::string sparse = datasetDir(project_.folder) + "/sparse/0";
  const std::vector<model::Image> images = model::readImages(sparse + "/images.bin");
  ASSERT_EQ(images.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(images[i].name, "u" + std::to_string(i) + ".jpg");
    const depth::Pose pose{model::toMat3(images[i].rotation),
                           {images[i].translation[0], images[i].translation[1], images[i].translation[2]}};
    EXPECT_LT(distance(pose.centre(), yourCentres_[i]), 1e-6) << images[i].name;
    EXPECT_TRUE(fs::is_regular_file(datasetDir(project_.folder) + "/images/" + images[i].name));
    EXPECT_TRUE(fs::is_regular_file(datasetDir(project_.folder) + "/depths/u" + std::to_string(i) + ".png"));
  }
  // The points took the frames' grey, not the scan's orange.
  const std::vector<model::Point3D> points = model::readPoints(sparse + "/points3D.bin");
  ASSERT_FALSE(points.empty());
  // The frames were saved as JPEG, which is lossy, hence the margin of 3 about 100. The scan's own
  // red is 200.
  EXPECT_NEAR(points.front().rgb[0], 100, 3);

  // Skipping comes after the checks that need no COLMAP, so those run on any machine. What follows
  // lets COLMAP itself read the model.
  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "COLMAP is not installed";
  fs::create_directories(path("text"));
  const colmaptest::ColmapRun run = colmaptest::runColmap(
      {"model_converter", "--input_path", sparse, "--output_path", path("text"), "--output_type", "TXT"}, dir_);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The user's frames had camera 2 in the solve; alone in the dataset, their camera is numbered 1.
  EXPECT_NE(testsupport::readBytes(path("text/cameras.txt")).find("1 PINHOLE 64 64 32 32 32 32"), std::string::npos);
}

TEST_F(FinishTest, TrainingOnBothAddsTheScannersViewsWithACameraOfTheirOwn) {
  prepare(4, 0.0);
  // Has to be set before finish; prepare leaves this setting alone.
  project_.sparse.scanTraining = ScanTraining::Both;
  EXPECT_EQ(finish().views, 7);
  EXPECT_TRUE(logStarts("The scanner's 4 views train too"));
  const std::string sparse = datasetDir(project_.folder) + "/sparse/0";
  const std::vector<model::Image> images = model::readImages(sparse + "/images.bin");
  ASSERT_EQ(images.size(), 7u);
  // Sorted by name: the scanner's views first, on the camera after the frames' one.
  EXPECT_EQ(images[0].name, "f00001_v00.jpg");
  EXPECT_EQ(images[0].id, 1u);
  // The numbers are swapped against the solve, where the scanner's views had camera 1 and the
  // frames camera 2.
  EXPECT_EQ(images[0].cameraId, 2u);
  EXPECT_EQ(images[6].name, "u2.jpg");
  EXPECT_EQ(images[6].cameraId, 1u);
  // The points keep the scan's own colours.
  const std::vector<model::Point3D> points = model::readPoints(sparse + "/points3D.bin");
  ASSERT_FALSE(points.empty());
  // Exactly 200 this time: the colour comes straight from the scan and has not been through a
  // JPEG.
  EXPECT_EQ(points.front().rgb[0], 200);
}

TEST_F(FinishTest, AnImageNameOutsideTheFramesIsRefusedBeforeTheDatasetIsTouched) {
  // One name climbs out by a parent folder, the other is absolute. The name is set before prepare,
  // which puts it in place of the second frame's.
  for (const std::string name : {"../u1.jpg", "/tmp/u1.jpg"}) {
    yourName_ = name;
    prepare(4, 0.0);
    fs::create_directories(datasetDir(project_.folder));
    testsupport::writeBytes(datasetDir(project_.folder) + "/keep.txt", "earlier dataset");
    EXPECT_EQ(thrownText([&] { finish(); }), "The camera solve names an image outside the frames folder: " + name);
    // The file from the earlier dataset must still be there, so the refusal has to come before
    // finish clears or replaces anything.
    EXPECT_TRUE(fs::is_regular_file(datasetDir(project_.folder) + "/keep.txt"));
  }
}

TEST_F(FinishTest, RefusesSolvesTheScanDoesNotAgreeWith) {
  struct Case {
    int views;
    double error;
    const char* text;
  };
  // Two solved views are below the three a fit needs, and none at all gets a message of its own.
  // In the last case all four are solved, but their turned walk contradicts the cameras'
  // rotations.
  const Case cases[] = {
      {2, 0.0, "Only 2 of the scanner's photos have features to place yours by; three are needed."},
      {0, 0.0, "None of your photos or video could be placed among the scanner's photos. Are they from the same walk, and do they overlap?"},
      {4, 1.2, "Your photos and video solved, but not as the scan has them: the scanner's views land "},
  };
  for (const Case& c : cases) {
    prepare(c.views, c.error);
    const std::string text = thrownText([&] { finish(); });
    // Only as much of the message as the case gives is compared, because the last one goes on with
    // measured figures.
    EXPECT_EQ(text.substr(0, std::string(c.text).size()), c.text) << c.views << " views";
    // Checked for each case, since all three share one folder and a dataset left by one would
    // still be there for the next.
    EXPECT_FALSE(fs::exists(datasetDir(project_.folder)));
  }
}

}  // namespace
}  // namespace vesk
