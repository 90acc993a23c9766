/*
 * Checks that video frames solved in a frame of their own are placed in a scan by the scanner's
 * trajectory. makeCapture invents a walk with a known similarity, camera mount and timelapse
 * interval, and derives from them the solved poses that fitTrajectory must explain. The first
 * tests call the fit directly on that data. PlaceCaptureTest writes the same capture out as scan,
 * trajectory, record, frames and COLMAP model, then runs placeCapture and reads the dataset it
 * leaves. The true camera centres kept in Capture are the yardstick in both.
 */
#include "scan/scan_trajectory_fit.h"

#include "core/log_store.h"
#include "core/project.h"
#include "core/project_paths.h"
#include "files/colmap_binary.h"
#include "files/image_io.h"
#include "selfcheck/scanner_capture_fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ScanPlacement::PlacedFrame;

double distance(const depth::D3& a, const depth::D3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// A scanner walking a curve for 30 s (a sample a second from time 100), turning as it goes,
// with a camera 5 cm beside and 8 cm above it, turned on its mount; and that camera's frames
// of a timelapse (a picture every `interval` s, stored at 30 fps) solved in a frame of their own.
struct Capture {
  FJDCapture::Data data;
  std::vector<PlacedFrame> frames;
  std::vector<depth::D3> centres;  // where the camera truly was, in the scan
  depth::Similarity truth;         // solve into scan
};

// An interval of 0 means an ordinary video, whose playing time is real time. The trajectory covers
// times 100 to 130, and timelapse frames are 2 s of walking apart, so count may be 16 at most:
// poseAt gives an optional that is used unchecked below.
Capture makeCapture(double interval, int count) {
  Capture capture;
  for (int s = 0; s <= 30; ++s) {
    FJDCapture::TrajectorySample sample;
    sample.time = 100.0 + s;
    sample.x = 1.5 * s;
    sample.y = std::sin(0.3 * s) * 4.0;
    sample.z = 1.5 + 0.02 * s;
    // Turning about more than one axis, or the offset along the turn's axis would be unknown.
    const depth::Quaternion q = depth::quaternionFromRotation(
        depth::rotationFromAxisAngle({0, 0, 1}, 0.15 * s).compose(depth::rotationFromAxisAngle({1, 0, 0}, 0.3 * std::sin(0.7 * s))));
    sample.qw = q.w, sample.qx = q.x, sample.qy = q.y, sample.qz = q.z;
    capture.data.trajectory.push_back(sample);
  }
  // The video starts at the trajectory's first sample; the tests pass the same 100.0 to
  // fitTrajectory.
  capture.data.videoTimes = {100.0};
  capture.truth.scale = 3.0;
  capture.truth.rotation = depth::rotationFromAxisAngle({1, 0.4, -0.2}, 0.9);
  capture.truth.translation = {5, -3, 2};
  const depth::Mat3 mount = depth::rotationFromAxisAngle({0.3, 1, 0}, 0.6);
  const depth::D3 offset = {0.05, 0.0, 0.08};
  const depth::Mat3 inverse = capture.truth.rotation.transposed();
  for (int n = 0; n < count; ++n) {
    // An ordinary video is sampled every 24 frames, or 0.8 s. For a timelapse of 2 s a picture n
    // is frame n, and for 0.5 s it is frame 4n; both were taken at 100 + 2n.
    const double frame = interval == 0 ? n * 24.0 : n * 2.0 / interval;  // a frame number at 30 fps
    const auto pose = capture.data.poseAt(100.0 + (interval == 0 ? frame / 30.0 : frame * interval));
    // The offset is fixed to the scanner's body, so it turns with the scanner before it is added
    // to the position.
    const depth::D3 turned = pose->rotation.apply(offset);
    const depth::D3 centre = {pose->position.x + turned.x, pose->position.y + turned.y, pose->position.z + turned.z};
    capture.centres.push_back(centre);
    // In the scan the camera is (T M)^T; in the solve, (T M)^T R, at the centre carried back.
    const depth::Mat3 rotation = pose->rotation.compose(mount).transposed().compose(capture.truth.rotation);
    const depth::D3 back = inverse.apply({centre.x - capture.truth.translation.x, centre.y - capture.truth.translation.y,
                                          centre.z - capture.truth.translation.z});
    // The similarity is undone in reverse order: translation, rotation, then scale. The 3.0 must
    // stay equal to truth.scale.
    const depth::D3 solveCentre = {back.x / 3.0, back.y / 3.0, back.z / 3.0};
    PlacedFrame placed;
    placed.image.id = static_cast<std::uint32_t>(n + 1);
    placed.image.name = "frame" + std::to_string(n) + ".jpg";
    placed.image.cameraId = 1;
    placed.image.rotation = model::fromMat3(rotation);
    // The image holds a world-to-camera pose, whose translation is minus the rotated centre, not
    // the centre itself.
    const depth::D3 t = rotation.apply(solveCentre);
    placed.image.translation = {-t.x, -t.y, -t.z};
    // This is playing time, not the time of day on the walk. With a 2 s interval, frame 5 plays at
    // 0.17 s but was taken at 110, and fitTrajectory has to find that stretch by itself.
    placed.time = frame / 30.0;
    capture.frames.push_back(placed);
  }
  return capture;
}

TEST(FitTrajectory, FindsTheTimelapseIntervalTheMountAndTheSimilarity) {
  for (const double interval : {0.0, 2.0, 0.5}) {
    SCOPED_TRACE(interval);
    const Capture capture = makeCapture(interval, 12);
    const auto fit = ScanPlacement::fitTrajectory(capture.frames, capture.data, 100.0, 30.0);
    ASSERT_TRUE(fit);
    // An exact comparison: the fit must name the interval itself, with 0 for ordinary video, not a
    // value close to it.
    EXPECT_EQ(fit->interval, interval);
    EXPECT_NEAR(fit->similarity.scale, 3.0, 1e-6);
    ASSERT_EQ(fit->placed.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_LT(distance(fit->placed[i].centre, capture.centres[i]), 1e-6);
    const auto [d, a] = ScanPlacement::poseResiduals(*fit, fit->similarity);
    EXPECT_LT(d, 1e-6);
    EXPECT_LT(a, 1e-3);
  }
}

TEST(FitTrajectory, NeedsHalfTheFramesWithinTheTrajectory) {
  Capture capture = makeCapture(2.0, 10);
  // Frames 5 to 9 moved past the trajectory's end in every reading of their times.
  for (std::size_t i = 5; i < 10; ++i) capture.frames[i].time += 1000.0;
  // Frames 0 to 4 remain, five of ten, which is just enough. Moving one more frame below leaves
  // four and the fit is refused.
  EXPECT_TRUE(ScanPlacement::fitTrajectory(capture.frames, capture.data, 100.0, 30.0));
  capture.frames[4].time += 1000.0;
  EXPECT_FALSE(ScanPlacement::fitTrajectory(capture.frames, capture.data, 100.0, 30.0));
}

TEST(MeanRotation, TakesQAndMinusQAsOneRotation) {
  const depth::Mat3 r = depth::rotationFromAxisAngle({0, 0, 1}, 0.5);
  const depth::Quaternion q = depth::quaternionFromRotation(r);
  // Each entry of a rotation matrix is built from products of two quaternion parts, so four
  // flipped signs cancel. Both inputs are the same rotation and their mean must be that rotation
  // too.
  const depth::Mat3 negated = depth::rotationFromQuaternion({-q.w, -q.x, -q.y, -q.z});
  const depth::Mat3 mean = ScanPlacement::meanRotation({r, negated});
  for (int row = 0; row < 3; ++row) {
    EXPECT_NEAR(mean.rows[row].x, r.rows[row].x, 1e-12);
    EXPECT_NEAR(mean.rows[row].y, r.rows[row].y, 1e-12);
  }
}

// The capture's whole road: a record with its data file, a video solve, and the dataset.
class PlaceCaptureTest : public testsupport::TempFolderTest {
 protected:
  // Lays out all that placeCapture reads from disk. Without withCapture the trajectory file is
  // still written, but the record does not mention it. The ASSERT inside returns from this
  // function only, which is why it must return void.
  void prepare(const Capture& capture, bool withCapture) {
    project_.folder = path("project");
    const fs::path frames = framesDir(project_.folder);
    fs::create_directories(frames);
    std::vector<TestLasPoint> floor;
    // The floor spans x from 0 to 47.2 and y from -6 to 5.8, which holds the whole walk of 45 m
    // with swings of 4 m.
    for (int x = 0; x < 60; ++x)
      for (int y = 0; y < 60; ++y) floor.push_back({x * 0.8, -6 + y * 0.2, 0, 200, 90, 40});
    testsupport::writeBytes(path("floor.las"), makeTestLas(floor, 2, 3));
    std::vector<TestTrajectorySample> samples;
    for (const FJDCapture::TrajectorySample& s : capture.data.trajectory) {
      // Sample times are handed over from 0, with the start at 100 given separately.
      samples.push_back({s.time - 100.0, s.x, s.y, s.z, {s.qw, s.qx, s.qy, s.qz}});
    }
    testsupport::writeBytes(path("walk.fjdata"), makeTestFjdData(100.0, 100.0, samples, "VID_1.insv"));
    ScanRecord record;
    record.source = path("floor.las");
    if (withCapture) {
      record.capture = ScanRecord::Capture{};
      record.capture->data = path("walk.fjdata");
      record.capture->video = path("VID_1.insv");
      record.capture->frameRate = 30.0;
    }
    gs::RGB8Image grey;
    grey.width = grey.height = 64;
    grey.pixels.assign(64 * 64 * 3, 100);
    std::vector<model::Image> images;
    for (const PlacedFrame& frame : capture.frames) {
      ASSERT_TRUE(gs::writeJpeg((frames / frame.image.name).string(), grey, 90));
      // The times are keyed by image name, so the record can only be written after this loop.
      if (withCapture) record.capture->times[frame.image.name] = frame.time;
      images.push_back(frame.image);
    }
    record.write(scanRecordPath(frames.string(), ""));
    model_ = path("solve");
    fs::create_directories(model_);
    gs::colmap::CameraModel camera;
    camera.id = 1;
    camera.modelId = 1;
    camera.width = camera.height = 64;
    camera.params = {32, 32, 32, 32};
    model::writeCameras(model_ + "/cameras.bin", {{1, camera}});
    model::writeImages(model_ + "/images.bin", images);
    // The solve carries no 3D points; the trajectory and the camera poses are enough for the
    // placement.
    model::writePoints(model_ + "/points3D.bin", {});
  }
  ScanPlacement::Result place() {
    return ScanPlacement::placeCapture(project_, model_, &log_, [](const std::string&, std::optional<double>) {}, {});
  }
  // The whole line has to match, not just its beginning.
  bool logged(const std::string& text) const {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  Project project_;
  std::string model_;
  LogStore log_{5000};
};

TEST_F(PlaceCaptureTest, AnFjdCapturesVideoIsPlacedByItsTrajectory) {
  const Capture capture = makeCapture(0.5, 8);
  prepare(capture, true);
  const ScanPlacement::Result result = place();
  EXPECT_EQ(result.views, 8);
  EXPECT_TRUE(logged("The video is a timelapse: a picture every 0.5 s, placed by the trajectory at each"));
  EXPECT_TRUE(logged("8 of 8 frames solved and placed in the scan"));
  const std::vector<model::Image> images =
      model::readImages(datasetDir(project_.folder) + "/sparse/0/images.bin");
  ASSERT_EQ(images.size(), 8u);
  for (const model::Image& image : images) {
    // The index is read from the name, "3.jpg" giving 3, so the check does not lean on the order
    // of images in the file.
    const std::size_t n = static_cast<std::size_t>(std::stoi(image.name.substr(5)));
    const depth::Pose pose{model::toMat3(image.rotation), {image.translation[0], image.translation[1], image.translation[2]}};
    // The tolerance is wider than the 1e-6 of the direct fit, since here the capture has gone
    // through files.
    EXPECT_LT(distance(pose.centre(), capture.centres[n]), 1e-4) << image.name;
  }
}

TEST_F(PlaceCaptureTest, RefusesWhatCannotBePlacedByTheTrajectory) {
  prepare(makeCapture(2.0, 8), false);
  EXPECT_EQ(thrownText([&] { place(); }), "The scan's record is missing \xE2\x80\x94 run Prepare frames again.");
  // The second call overwrites the record and the model in the same folder. Frames of the first
  // call stay on disk, but the solve now names only two.
  prepare(makeCapture(2.0, 2), true);
  EXPECT_EQ(thrownText([&] { place(); }),
            "Only 2 of the scan's video frames solved; three are needed to place them by its trajectory.");
  // Checked after both refusals: neither may leave a dataset folder behind.
  EXPECT_FALSE(fs::exists(datasetDir(project_.folder)));
}

}  // namespace
}  // namespace vesk
