/*
 * Loads small COLMAP datasets written to a scratch folder and checks the resulting views, cameras,
 * points, notes and error sentences. Most tests fill a DatasetFolder with images first, then a
 * text model, then load it and compare against values worked out by hand; one converts the model
 * with COLMAP itself. Others call the pieces directly: undistortion, coarse levels, scene radius,
 * the two-view filter and the fingerprints. Views come back sorted by name, so tests index them by
 * that order and not by the order in the model. The last test needs a Vulkan device.
 */
#include "gs/train/dataset.h"

#include "files/colmap_binary.h"
#include "files/image_io.h"
#include "gs/train/dataset_chunks.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

// Builds a picture whose colours change along both axes, so a swapped, shifted or resampled image
// does not compare equal. Pixel (1, 2) is (9, 10, 199); larger pictures wrap modulo 256 in the
// cast. Pixels are stored row by row with three bytes each.
RGB8Image pattern(int width, int height) {
  RGB8Image image;
  image.width = width;
  image.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 7 + y),
                                               static_cast<std::uint8_t>(y * 5),
                                               static_cast<std::uint8_t>(200 - x)});
  return image;
}

// One entry of images.txt. The camera number need not exist in cameras.txt, and a test uses that
// on purpose.
struct Shot {
  std::string name;
  int camera = 1;
  std::string pose = "1 0 0 0 0 0 0";  // qw qx qy qz tx ty tz
};

// A dataset folder with images/ and a text model in sparse/0, written by the test.
class DatasetFolder {
 public:
  // Both folders exist from the start, so a test can write files in either order; a test that
  // wants no model has to remove sparse itself.
  DatasetFolder() : scratch_("vesk-dataset") {
    fs::create_directories(images());
    fs::create_directories(model());
  }
  fs::path root() const { return scratch_.path(); }
  fs::path images() const { return root() / "images"; }
  fs::path model() const { return root() / "sparse" / "0"; }

  // Writes PNG bytes whatever extension the name has, and creates subfolders named in it. The
  // assertion needs a void function and leaves only this helper, so the calling test carries on
  // after a failure.
  void image(const std::string& name, int width, int height) const {
    fs::create_directories((images() / name).parent_path());
    ASSERT_TRUE(writePng((images() / name).string(), pattern(width, height)));
  }
  // Replaces the whole text model. Images are numbered from 1 in the order given. The blank line
  // after each is its second line, the list of 2D points, which COLMAP's format requires even when
  // there are none. All three streams are closed on return, so a load can follow at once.
  void write(const std::string& cameras, const std::vector<Shot>& shots,
             const std::string& points = "") const {
    std::ofstream(model() / "cameras.txt") << "# cameras\n" << cameras;
    std::ofstream out(model() / "images.txt");
    out << "# images\n";
    int id = 1;
    for (const Shot& shot : shots)
      out << id++ << " " << shot.pose << " " << shot.camera << " " << shot.name << "\n\n";
    std::ofstream(model() / "points3D.txt") << points;
  }
  std::unique_ptr<Dataset> load(const DatasetOptions& options = {}) const {
    return loadDataset(root().string(), options, {}, nullptr);
  }

 private:
  colmaptest::ScratchFolder scratch_;
};

// Turns a refusal into its message so that tests can compare the sentence. A successful load gives
// "(loaded)", which then shows up as a mismatch instead of passing unnoticed.
std::string loadError(const DatasetFolder& folder, const std::atomic<bool>* cancel = nullptr) {
  try {
    loadDataset(folder.root().string(), {}, {}, cancel);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(loaded)";
}

std::vector<std::string> namesOf(const std::vector<std::unique_ptr<TrainingView>>& views) {
  std::vector<std::string> names;
  for (const auto& view : views) names.push_back(view->name);
  return names;
}

// Covers the plain path through the loader with one model that mixes sizes, a subfolder and an
// image whose camera is missing. That image is left out without a note and is not counted in the
// progress total, which stays at 3.
TEST(Dataset, LoadsViewsCamerasAndPointsOfATextModel) {
  DatasetFolder folder;
  folder.image("b.png", 64, 48);
  folder.image("a.png", 32, 24);  // decoded at half the model's size
  folder.image("sub/c.png", 64, 48);
  // Cameras one unit left and right of the origin and one turned half way round the y axis.
  folder.write("1 PINHOLE 64 48 50 60 32 24\n",
               {{"b.png", 1, "1 0 0 0 1 0 0"},
                {"a.png", 1, "1 0 0 0 -1 0 0"},
                {"sub/c.png", 1, "0 0 1 0 0 0 4"},
                {"orphan.png", 7, "1 0 0 0 0 0 0"}},  // camera 7 does not exist
               "1 0 0 5 255 0 10 0.5\n2 0 1 5 1 2 3 0.5\n");
  // The progress callback may be called from several threads at once, so the list needs a lock.
  std::mutex mutex;
  std::vector<std::pair<int, int>> calls;
  const auto dataset = loadDataset(
      folder.root().string(), {}, [&](int done, int total) {
        const std::lock_guard lock(mutex);
        calls.emplace_back(done, total);
      },
      nullptr);

  ASSERT_EQ(namesOf(dataset->training), (std::vector<std::string>{"a.png", "b.png", "sub/c.png"}));
  EXPECT_TRUE(dataset->heldOut.empty());
  EXPECT_TRUE(dataset->notes.empty());
  EXPECT_EQ(calls.size(), 3u);
  // Calls may arrive out of order, so the test looks for the highest count and not for the last
  // one.
  EXPECT_EQ(std::max_element(calls.begin(), calls.end())->first, 3);
  for (const auto& call : calls) EXPECT_EQ(call.second, 3);

  const ViewCamera& a = dataset->training[0]->camera;
  EXPECT_EQ(std::make_pair(a.width, a.height), std::make_pair(32, 24));
  // The model describes 64 x 48 but the file is 32 x 24, so the intrinsics are halved: 50 to 25,
  // 60 to 30, 32 to 16 and 24 to 12. The translation is in world units and stays as it is.
  EXPECT_FLOAT_EQ(a.fx, 25.0f);
  EXPECT_FLOAT_EQ(a.fy, 30.0f);
  EXPECT_FLOAT_EQ(a.cx, 16.0f);
  EXPECT_FLOAT_EQ(a.cy, 12.0f);
  EXPECT_EQ(a.translation, (std::array<float, 3>{-1, 0, 0}));
  EXPECT_EQ(dataset->training[0]->image.pixels, pattern(32, 24).pixels);  // no distortion: as read

  const ViewCamera& c = dataset->training[2]->camera;
  EXPECT_FLOAT_EQ(c.fx, 50.0f);
  EXPECT_NEAR(c.rotation[0], -1.0f, 1e-6);  // (w, x, y, z) = (0, 0, 1, 0): half a turn about y
  EXPECT_NEAR(c.rotation[8], -1.0f, 1e-6);
  // The centre is minus the transposed rotation times the translation. The half turn flips z, so a
  // translation of (0, 0, 4) gives a centre at +4, where an unturned camera would be at -4.
  EXPECT_NEAR(c.centre()[2], 4.0f, 1e-6);

  EXPECT_EQ(dataset->pointPositions, (std::vector<float>{0, 0, 5, 0, 1, 5}));
  EXPECT_EQ(dataset->pointColours, (std::vector<std::uint8_t>{255, 0, 10, 1, 2, 3}));
  // Centres (-1, 0, 0), (1, 0, 0), (0, 0, 4): mean (0, 0, 4/3).
  EXPECT_NEAR(dataset->centre[0], 0.0f, 1e-6);
  EXPECT_NEAR(dataset->centre[2], 4.0f / 3.0f, 1e-6);
  // The turned camera is 4 - 4/3 = 8/3 from the mean; the other two are only 5/3 away.
  EXPECT_NEAR(dataset->extent, 8.0f / 3.0f, 1e-5);  // farthest centre from the mean
  const auto& up = dataset->up;
  // Only the length is checked; the direction is left open.
  EXPECT_NEAR(std::hypot(up[0], up[1], up[2]), 1.0f, 1e-5);
  EXPECT_EQ(dataset->maxWidth, 64);
  EXPECT_EQ(dataset->maxHeight, 48);
  EXPECT_EQ(dataset->modelDir, folder.model().string());
  EXPECT_EQ(dataset->imagesDir, folder.images().string());
}

// Both encodings of one model must give exactly equal views, so the comparisons allow no
// tolerance. The first camera has distortion, which takes the undistortion path in both loads, and
// the first pose is a quaternion that is not of unit length (its squares add up to 0.95).
TEST(Dataset, BinaryModelFromColmapLoadsAsTheTextOne) {
  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "colmap not installed";
  DatasetFolder folder;
  folder.image("a.png", 40, 30);
  folder.image("b.png", 40, 30);
  folder.write("1 SIMPLE_RADIAL 40 30 35 20 15 0.05\n2 PINHOLE 40 30 30 31 19 16\n",
               {{"a.png", 1, "0.9 0.1 0.3 0.2 0.5 -1 2"}, {"b.png", 2, "1 0 0 0 0 0 1"}},
               "1 0.5 0.25 3 9 8 7 0.1\n");
  const fs::path binary = folder.root() / "binary";
  // The converter needs its output folder to exist.
  fs::create_directories(binary);
  const colmaptest::ColmapRun run = colmaptest::runColmap(
      {"model_converter", "--input_path", folder.model().string(), "--output_path",
       binary.string(), "--output_type", "BIN"},
      folder.root() / "glog");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_TRUE(fs::exists(binary / "images.bin"));

  const auto text = folder.load();
  // Names the model and image folders directly, because the binary model does not lie in sparse/0
  // where loadDataset would look.
  const auto bin = Dataset::load(binary.string(), folder.images().string(), {}, {}, nullptr);
  ASSERT_EQ(namesOf(bin->training), namesOf(text->training));
  for (std::size_t i = 0; i < text->training.size(); ++i) {
    EXPECT_EQ(bin->training[i]->camera, text->training[i]->camera);
    EXPECT_EQ(bin->training[i]->image.pixels, text->training[i]->image.pixels);
  }
  EXPECT_EQ(bin->pointPositions, text->pointPositions);
  EXPECT_EQ(bin->pointColours, text->pointColours);
  EXPECT_EQ(bin->solveFingerprint(), text->solveFingerprint());
}

// A point is dropped if one of its coordinates is not finite once stored as a float. Its colour
// must go with it, or the colours of later points would slip by one.
TEST(Dataset, LeavesOutPointsWithCoordinatesThatAreNotNumbers) {
  const auto note = [](int n) {
    return std::to_string(n) + " sparse point(s) whose position is not a finite number were left out.";
  };
  {  // text: COLMAP's reader parses "nan" and "inf" as numbers
    DatasetFolder folder;
    folder.image("a.png", 16, 12);
    folder.write("1 SIMPLE_PINHOLE 16 12 20 8 6\n", {{"a.png"}},
                 "1 nan 0 5 255 0 10 0.5\n2 0.5 0.25 3 9 8 7 0.1\n3 1 -inf 2 1 2 3 0.5\n");
    const auto dataset = folder.load();
    EXPECT_EQ(dataset->pointPositions, (std::vector<float>{0.5f, 0.25f, 3.0f}));
    EXPECT_EQ(dataset->pointColours, (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_EQ(dataset->notes, std::vector<std::string>{note(2)});
  }
  {  // binary: raw doubles, one past the float range
    DatasetFolder folder;
    folder.image("a.png", 16, 12);
    const std::string dir = folder.model().string();
    gs::colmap::CameraModel camera;
    camera.id = 1;
    // Model 0 is COLMAP's SIMPLE_PINHOLE, whose parameters are the focal length and the centre:
    // the same camera as in the text case.
    camera.modelId = 0;
    camera.width = 16;
    camera.height = 12;
    camera.params = {20, 8, 6};
    model::writeCameras(dir + "/cameras.bin", {{1, camera}});
    model::Image image;
    image.id = 1;
    image.name = "a.png";
    image.cameraId = 1;
    model::writeImages(dir + "/images.bin", {image});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Only the first point survives. 1e300 is finite as a double but overflows a float, so a check
    // made before the conversion would let it through and the note would say 2.
    model::writePoints(dir + "/points3D.bin", {{1, {1, 2, 3}, {4, 5, 6}}, {2, {nan, 0, 0}}, {3, {0, 0, -inf}}, {4, {0, 1e300, 0}}});
    const auto dataset = folder.load();
    EXPECT_EQ(dataset->pointPositions, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(dataset->pointColours, (std::vector<std::uint8_t>{4, 5, 6}));
    EXPECT_EQ(dataset->notes, std::vector<std::string>{note(3)});
  }
}

// Two-view points are left out only while enough others remain; points without a track count as
// others, and a cloud read without track lengths is taken whole.
TEST(Dataset, LeavesOutTwoViewPointsWhenEnoughOthersRemain) {
  // Puts the two-view points at odd indices (1, 3, ... 13 for seven) among the others, so a filter
  // that only cuts a range off one end would not pass. This yields the requested number only while
  // others is at least twoView.
  const auto cloud = [](std::size_t others, std::uint32_t otherViews, std::size_t twoView) {
    gs::colmap::Points points;
    for (std::size_t i = 0; i < others + twoView; ++i) {
      points.positions.insert(points.positions.end(), {static_cast<float>(i), 0.0f, 1.0f});
      points.colours.insert(points.colours.end(), {1, 2, 3});
      points.views.push_back(i % 2 == 1 && i / 2 < twoView ? 2u : otherViews);
    }
    return points;
  };
  struct Case {
    std::size_t others;
    std::uint32_t otherViews;
    // One below the limit keeps all the points, two-view ones included. In the third row a view
    // count of 0 stands for points without a track, and they still count towards the limit.
    std::size_t twoView, dropped;
  } cases[] = {{kMinTrackedPoints, 3, 7, 7}, {kMinTrackedPoints - 1, 3, 7, 0}, {kMinTrackedPoints, 0, 7, 7},
               {kMinTrackedPoints, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.others) + " others seen " + std::to_string(c.otherViews) + " times");
    const std::vector<bool> drop = twoViewPointsToDrop(cloud(c.others, c.otherViews, c.twoView));
    ASSERT_EQ(drop.size(), c.others + c.twoView);
    EXPECT_EQ(static_cast<std::size_t>(std::count(drop.begin(), drop.end(), true)), c.dropped);
  }
  gs::colmap::Points untracked = cloud(kMinTrackedPoints, 3, 7);
  // Without view counts there is nothing to judge by: the result is an empty list, not one of
  // falses, and callers must allow for that.
  untracked.views.clear();
  EXPECT_TRUE(twoViewPointsToDrop(untracked).empty());

  // Loaded from a text model: the two-view point is gone, with a note; the others keep their order.
  std::string points;
  // Each line ends in three image and feature pairs, so these points count as seen three times.
  // Images 2 and 3 do not exist in the model; the length of the track is what matters.
  for (std::size_t i = 0; i < kMinTrackedPoints; ++i)
    points += std::to_string(i + 1) + " " + std::to_string(i) + " 0 5 9 8 7 0.5 1 0 2 0 3 0\n";
  points += "900 0.5 0.5 2 200 0 0 0.5 1 1 2 1\n";  // seen by two photos
  points += "901 7 7 7 1 2 3 0\n";                  // added without a track
  DatasetFolder folder;
  folder.image("a.png", 16, 12);
  folder.write("1 SIMPLE_PINHOLE 16 12 20 8 6\n", {{"a.png"}}, points);
  const auto dataset = folder.load();
  // 100 tracked points and the trackless one remain of 102, each with three floats. Index 3 below
  // is the x of the second point, and the last three floats are the trackless point's.
  ASSERT_EQ(dataset->pointPositions.size(), 3 * (kMinTrackedPoints + 1));
  EXPECT_EQ(dataset->pointPositions[3], 1.0f);
  EXPECT_EQ((std::vector<float>(dataset->pointPositions.end() - 3, dataset->pointPositions.end())),
            (std::vector<float>{7, 7, 7}));
  EXPECT_EQ(dataset->pointColours.size(), dataset->pointPositions.size());
  EXPECT_EQ(dataset->notes,
            std::vector<std::string>{"1 of 102 sparse points were seen in only two photos and were left out: most "
                                     "such points are false matches floating in front of the cameras."});
}

// Every third image of the sorted model list is held out, here v0, v3 and v6, before unreadable
// ones are removed. A lost file therefore does not move other views between the lists. Without v2,
// counting only readable images would hold out v0 and v4 instead. The note names the first missing
// image and shortens the rest to "...".
TEST(Dataset, HoldsOutEveryNthViewCountingUnreadableOnes) {
  struct Case {
    std::set<int> missing;
    std::vector<std::string> training, heldOut;
    std::string note;
  };
  const std::vector<Case> cases{
      {{2}, {"v1.png", "v4.png", "v5.png"}, {"v0.png", "v3.png", "v6.png"},
       "1 image(s) could not be read and were skipped (v2.png)."},
      {{1, 3, 4}, {"v2.png", "v5.png"}, {"v0.png", "v6.png"},
       "3 image(s) could not be read and were skipped (v1.png, ...)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    DatasetFolder folder;
    std::vector<Shot> shots;
    for (int i = 0; i < 7; ++i) {
      const std::string name = "v" + std::to_string(i) + ".png";
      // The shot is listed in the model even when its file is not written; that is what makes it
      // unreadable.
      if (!c.missing.count(i)) folder.image(name, 16, 12);
      shots.push_back({name});
    }
    folder.write("1 SIMPLE_PINHOLE 16 12 20 8 6\n", shots);
    // No size limit, hold-out switched on, every third view.
    const auto dataset = folder.load({0, true, 3});
    EXPECT_EQ(namesOf(dataset->training), c.training);
    EXPECT_EQ(namesOf(dataset->heldOut), c.heldOut);
    EXPECT_EQ(dataset->notes, std::vector<std::string>{c.note});
  }
}

// The limit only ever shrinks: 0 means full size, and images already within it are left alone. At
// 40 the large photo is scaled by 0.4, so fx goes from 80 to 32 and cy from 37.5 to 15, while the
// 32-pixel one is untouched.
TEST(Dataset, ScalesToTheTrainingResolution) {
  DatasetFolder folder;
  folder.image("big.png", 100, 75);
  folder.image("small.png", 32, 24);
  folder.write("1 PINHOLE 100 75 80 90 50 37.5\n2 PINHOLE 32 24 30 30 16 12\n",
               {{"big.png", 1}, {"small.png", 2}});
  struct Case {
    int resolution;
    int bigWidth, bigHeight;
  };
  for (const Case c : {Case{40, 40, 30}, Case{0, 100, 75}, Case{100, 100, 75}}) {
    SCOPED_TRACE(c.resolution);
    const auto dataset = folder.load({c.resolution, false, 8});
    const TrainingView& big = *dataset->training[0];
    const TrainingView& small = *dataset->training[1];
    EXPECT_EQ(std::make_pair(big.image.width, big.image.height), std::make_pair(c.bigWidth, c.bigHeight));
    EXPECT_EQ(big.image.pixels.size(), static_cast<std::size_t>(c.bigWidth * c.bigHeight * 3));
    const float s = c.bigWidth / 100.0f;
    EXPECT_FLOAT_EQ(big.camera.fx, 80.0f * s);
    EXPECT_FLOAT_EQ(big.camera.cy, 37.5f * s);
    EXPECT_EQ(small.camera.width, 32);  // never enlarged
    EXPECT_FLOAT_EQ(small.camera.fx, 30.0f);
    // The factor back to the photo's own size, 2.5 at a limit of 40, and so the inverse of the
    // scale applied to the intrinsics.
    EXPECT_FLOAT_EQ(big.photoScale, 100.0f / c.bigWidth);
    EXPECT_FLOAT_EQ(small.photoScale, 1.0f);
    EXPECT_EQ(dataset->maxWidth, c.bigWidth);
  }
}

// A bright spot drawn where a world point projects (pixel centres at i + 0.5) must stay where
// the scaled camera projects it, at the training resolution and at every coarse level: any
// half-pixel slip between the image scaling and the intrinsics shows as a shift of the scene.
TEST(Dataset, ScaledViewsKeepTheSceneWhereTheirCamerasSeeIt) {
  constexpr int kWidth = 640, kHeight = 480;
  constexpr double kF = 500.0, kCx = 320.0, kCy = 240.0;
  const std::array<double, 3> point{0.25, -0.35, 2.0};
  // The pose is the identity, so the point is already in camera coordinates: u = 500 x 0.25 / 2 +
  // 320 = 382.5 and v = 500 x -0.35 / 2 + 240 = 152.5, the exact centre of pixel (382, 152).
  const double u = kF * point[0] / point[2] + kCx, v = kF * point[1] / point[2] + kCy;
  RGB8Image photo;
  photo.width = kWidth;
  photo.height = kHeight;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const double dx = x + 0.5 - u, dy = y + 0.5 - v;
      // A Gaussian with a sigma of 8 pixels. It stays about one pixel wide at the smallest size
      // tested, an eighth of the photo, so its centre can still be measured.
      const auto value = static_cast<std::uint8_t>(std::lround(255.0 * std::exp(-(dx * dx + dy * dy) / 128.0)));
      photo.pixels.insert(photo.pixels.end(), {value, value, value});
    }
  DatasetFolder folder;
  ASSERT_TRUE(writePng((folder.images() / "spot.png").string(), photo));
  folder.write("1 PINHOLE 640 480 500 500 320 240\n", {{"spot.png", 1}});

  struct Case {
    int resolution, level;
  };
  // Covers the two ways of shrinking alone and combined. A limit of 200 scales by 0.3125, which is
  // not a whole-number reduction and so does not line up with blocks of source pixels.
  for (const Case c : {Case{0, 0}, Case{320, 0}, Case{320, 1}, Case{320, 2}, Case{200, 0}, Case{0, 2}}) {
    SCOPED_TRACE(std::to_string(c.resolution) + " level " + std::to_string(c.level));
    const auto dataset = folder.load({c.resolution, false, 8});
    const TrainingView& view = *dataset->training[0];
    const ViewCamera camera = view.cameraAtLevel(c.level);
    const RGB8Image image = c.level > 0 ? view.imageAtLevel(c.level) : view.image;
    double sum = 0.0, sx = 0.0, sy = 0.0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        // The brightness-weighted mean position, taken from the red channel, finds the spot to a
        // fraction of a pixel; the three channels are equal.
        const double w = image.pixels[3 * (static_cast<std::size_t>(y) * image.width + x)];
        sum += w;
        sx += w * (x + 0.5);
        sy += w * (y + 0.5);
      }
    // Guards the division below against an all-black image.
    ASSERT_GT(sum, 0.0);
    // A half-pixel slip is 25 times this tolerance, while rounding to 8 bits stays within it. At
    // limit 320 and level 2 the spot belongs at x = 382.5 / 8 = 47.81.
    EXPECT_NEAR(sx / sum, camera.fx * point[0] / point[2] + camera.cx, 0.02);
    EXPECT_NEAR(sy / sum, camera.fy * point[1] / point[2] + camera.cy, 0.02);
  }
}

// The last four camera parameters are two radial and two tangential coefficients, and the loader
// must hand them on in that order. Comparing with undistortImage checks the wiring, and the
// comparison with the raw pattern shows that something was done at all.
TEST(Dataset, UndistortsRadialTangentialCameras) {
  DatasetFolder folder;
  folder.image("a.png", 48, 32);
  folder.write("1 OPENCV 48 32 40 40 24 16 0.4 0.1 0.01 -0.01\n", {{"a.png"}});
  const auto dataset = folder.load();
  const RGB8Image& image = dataset->training[0]->image;
  EXPECT_EQ(image.pixels, undistortImage(pattern(48, 32), 40, 40, 24, 16, 0.4f, 0.1f, 0.01f, -0.01f).pixels);
  EXPECT_NE(image.pixels, pattern(48, 32).pixels);
  // Undistortion keeps the focal length; only the pixels move.
  EXPECT_EQ(dataset->training[0]->camera.fx, 40.0f);
  // The corners' sources lie outside the photo under this much barrel distortion.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(image.pixels[k], 0);
}

// Each output pixel looks up its colour at the distorted position in the source. With zero
// coefficients that is the pixel itself, and the bytes must match exactly. With a radial
// coefficient of 2 the top-left corner is pushed to nearly twice its distance from the centre,
// which is off the image, so it turns black. The size does not change.
TEST(UndistortImage, KeepsPixelsWithoutDistortionAndBlackensOutsideSources) {
  const RGB8Image source = pattern(20, 10);
  EXPECT_EQ(undistortImage(source, 15, 15, 10, 5, 0, 0, 0, 0).pixels, source.pixels);
  const RGB8Image pushed = undistortImage(source, 15, 15, 10, 5, 2.0f, 0, 0, 0);
  EXPECT_EQ(pushed.width, 20);
  EXPECT_EQ(pushed.height, 10);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(pushed.pixels[k], 0);  // top-left source far outside
}

// The messages are compared in full because they are what the user gets to see. Cases whose
// sentence contains the scratch folder's path leave expected empty and have it built in the loop.
TEST(Dataset, RefusesWhatCannotBeTrainedWithASentence) {
  struct Case {
    const char* what;
    std::string cameras;
    std::vector<Shot> shots;
    bool writeImages;
    std::string expected;  // "" for the folder-specific texts below
  };
  const std::vector<Case> cases{
      {"fisheye", "1 OPENCV_FISHEYE 16 12 10 10 8 6 0 0 0 0\n", {{"a.png"}}, true,
       "Camera model OPENCV_FISHEYE cannot be trained directly. Run COLMAP's image_undistorter "
       "first (the Camera Solve stage does this)."},
      {"no images", "1 PINHOLE 16 12 10 10 8 6\n", {}, true, "The COLMAP model has no registered images."},
      {"escaping name", "1 PINHOLE 16 12 10 10 8 6\n", {{"a.png"}, {"../outside.png"}}, true, ""},
      {"sizeless camera", "1 PINHOLE 0 0 10 10 8 6\n", {{"a.png"}}, true,
       "Camera 1 of the COLMAP model has no size or intrinsics, so image a.png cannot be trained."},
      {"nothing readable", "1 PINHOLE 16 12 10 10 8 6\n", {{"a.png"}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DatasetFolder folder;
    if (c.writeImages) folder.image("a.png", 16, 12);
    // The file outside images/ really exists, so the refusal must come from the path and not from
    // a failed read.
    std::ofstream(folder.root() / "outside.png") << "not read";
    folder.write(c.cameras, c.shots);
    std::string expected = c.expected;
    if (std::string(c.what) == "escaping name")
      expected = "The image ../outside.png of the COLMAP model lies outside the images folder " +
                 folder.images().string() + ", so it cannot be read.";
    if (std::string(c.what) == "nothing readable")
      expected = "None of the dataset's images could be read from " + folder.images().string();
    EXPECT_EQ(loadError(folder), expected);
  }

  DatasetFolder empty;
  // The constructor has made an empty sparse/0; removing it leaves a dataset with no model folder
  // at all.
  fs::remove_all(empty.root() / "sparse");
  EXPECT_EQ(loadError(empty), "No COLMAP model found in " + empty.root().string() +
                                  " (expected sparse/0/cameras.bin and images.bin).");
}

// The flag is already set when loading starts. Cancelling is reported as an exception with this
// text, not as a partly filled dataset.
TEST(Dataset, StopsWhenCancelled) {
  DatasetFolder folder;
  folder.image("a.png", 16, 12);
  folder.write("1 PINHOLE 16 12 10 10 8 6\n", {{"a.png"}});
  const std::atomic<bool> stop{true};
  EXPECT_EQ(loadError(folder, &stop), "Cancelled");
}

// Maps are matched by the image's name without its last extension: a.b.jpg finds a.b.png. In
// frame.v2/img the only dot belongs to the folder, so nothing is cut off and img.png is found
// inside that folder. The load calls return how many views received a map.
TEST(Dataset, AddsGuidanceMapsByStemResampledToTheirSide) {
  DatasetFolder folder;
  folder.image("a.b.jpg", 16, 12);  // PNG bytes; decoding goes by content
  folder.image("frame.v2/img", 16, 12);
  folder.write("1 PINHOLE 16 12 10 10 8 6\n", {{"a.b.jpg"}, {"frame.v2/img"}});
  auto dataset = folder.load();
  ASSERT_EQ(namesOf(dataset->training), (std::vector<std::string>{"a.b.jpg", "frame.v2/img"}));

  const fs::path maps = folder.root() / "maps";
  fs::create_directories(maps / "frame.v2");
  Gray8Image mask{4, 2, {0, 1, 2, 3, 4, 5, 6, 7}};
  ASSERT_TRUE(writePngGray8((maps / "a.b.png").string(), mask));
  ASSERT_TRUE(writePngGray8((maps / "frame.v2" / "img.png").string(), mask));
  EXPECT_EQ(dataset->loadMasks(maps.string(), 1024), 2);
  EXPECT_EQ(dataset->training[1]->mask->pixels, mask.pixels);  // small enough: unchanged
  // Loading again replaces the masks already held, now with a limit of 2 on the longer side.
  EXPECT_EQ(dataset->loadMasks(maps.string(), 2), 2);
  // 4 x 2 to 2 x 1: columns 1 and 3 of row 1.
  const Gray8Image& shrunk = *dataset->training[0]->mask;
  EXPECT_EQ(std::make_pair(shrunk.width, shrunk.height), std::make_pair(2, 1));
  // The nearest sample is taken, not an average: output centres 0.5 and 1.5 map to columns 1 and
  // 3, and row 0.5 maps to row 1. Blending would invent mask values that the file does not
  // contain.
  EXPECT_EQ(shrunk.pixels, (std::vector<std::uint8_t>{5, 7}));

  Gray16Image depth{2, 2, {1000, 2000, 3000, 60000}};
  // Overwrites the mask file of the first view with a 16-bit map, so from here on the folder holds
  // one of each depth.
  ASSERT_TRUE(writePng16((maps / "a.b.png").string(), depth));
  // Keyed by the same extensionless names as the maps.
  const std::map<std::string, DepthParameters> parameters{{"a.b", {2.5f, -1.0f}},
                                                          {"frame.v2/img", {0.0f, 1.0f}}};
  EXPECT_EQ(dataset->loadDepthMaps(maps.string(), parameters, 640), 1);  // scale 0 is skipped
  EXPECT_EQ(dataset->training[0]->depth->samples, depth.samples);
  EXPECT_EQ(dataset->training[0]->depthScale, 2.5f);
  EXPECT_EQ(dataset->training[0]->depthShift, -1.0f);
  EXPECT_FALSE(dataset->training[1]->depth);

  // A missing folder is not an error; it simply gives no maps.
  EXPECT_EQ(dataset->loadNormalMaps((folder.root() / "none").string(), 640), 0);
  EXPECT_EQ(dataset->loadNormalMaps(maps.string(), 640), 2);  // grey read as opaque RGBA
  // Four bytes for each of the 4 x 2 pixels, with the added alpha at index 3.
  EXPECT_EQ(dataset->training[1]->normals->pixels.size(), 4u * 8u);
  EXPECT_EQ(dataset->training[1]->normals->pixels[3], 255);
}

// Each level halves both sides, rounding down but never below 1: 750 / 8 gives 93, and level 10
// gives 1 x 1. Negative levels act like level 0. Camera and image must arrive at the same size, or
// pixels and projections would no longer match.
TEST(TrainingView, HalvesPerCoarseLevel) {
  TrainingView view;
  view.camera.width = 1000;
  view.camera.height = 750;
  view.camera.fx = 800;
  view.camera.cy = 375;
  view.image = pattern(1000, 750);
  struct Case {
    int level, width, height;
  };
  for (const Case c : {Case{0, 1000, 750}, Case{-1, 1000, 750}, Case{3, 125, 93}, Case{10, 1, 1}}) {
    SCOPED_TRACE(c.level);
    const ViewCamera camera = view.cameraAtLevel(c.level);
    const RGB8Image image = view.imageAtLevel(c.level);
    EXPECT_EQ(std::make_pair(camera.width, camera.height), std::make_pair(c.width, c.height));
    EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(c.width, c.height));
    // Intrinsics follow the rounded size and not the power of two: at level 3 cy is 375 x 93 / 750
    // = 46.5, where a plain division by 8 would give 46.875.
    EXPECT_FLOAT_EQ(camera.fx, 800.0f * c.width / 1000.0f);
    EXPECT_FLOAT_EQ(camera.cy, 375.0f * c.height / 750.0f);
  }
  EXPECT_EQ(view.imageAtLevel(0).pixels, view.image.pixels);
}

// The result is the larger of the two measures, so a scene that lies far in front of closely
// spaced cameras still gets a useful radius.
TEST(SceneRadius, TakesTheCamerasSpreadOrHalfThePointsMedianDistance) {
  const std::vector<std::array<float, 3>> centres{{-1, 0, 0}, {1, 0, 0}};
  struct Case {
    std::vector<float> points;
    float radius;
  };
  const std::vector<Case> cases{
      {{}, 1.0f},                                 // the centres' spread
      {{0, 0, 0.5f, 0, 0, 0.5f}, 1.0f},           // points near the cameras: spread wins
      {{1, 0, 4, 1, 0, 6, -1, 0, 10}, 3.0f},      // distances 4, 6, 10: half the median
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(sceneRadius(centres, c.points), c.radius);
  // Without cameras there is no spread and nothing to measure points from, so the radius falls
  // back to 1.
  EXPECT_EQ(sceneRadius({}, {1, 2, 3}), 1.0f);
}

// The two fingerprints answer different questions: one depends on the training list and its order,
// the other on the names and poses of all views together, whichever list they are in.
TEST(Dataset, FingerprintsFollowNamesAndPoses) {
  Dataset dataset;
  for (const char* name : {"b", "a"}) {
    auto view = std::make_unique<TrainingView>();
    view->name = name;
    dataset.training.push_back(std::move(view));
  }
  // The expected value is computed here as a 64-bit FNV-1a hash over the names in list order, b
  // before a. Each name ends with a zero byte, which keeps "ab", "c" apart from "a", "bc"; XOR
  // with zero changes nothing, so that step is only the multiplication.
  std::uint64_t expected = 0xcbf29ce484222325ull;
  for (char ch : {'b', '\0', 'a', '\0'})
    expected = ch ? (expected ^ static_cast<std::uint8_t>(ch)) * 0x100000001b3ull
                  : expected * 0x100000001b3ull;
  EXPECT_EQ(dataset.imageListFingerprint(), expected);

  const std::uint64_t solve = dataset.solveFingerprint();
  // Moving a view to the held-out list keeps the solve (sorted by name) but not the image list.
  dataset.heldOut.push_back(std::move(dataset.training[0]));
  // Drops the empty pointer that the move left behind; fingerprinting would otherwise run into a
  // null view.
  dataset.training.erase(dataset.training.begin());
  EXPECT_EQ(dataset.solveFingerprint(), solve);
  EXPECT_NE(dataset.imageListFingerprint(), expected);
  // A shift of a thousandth of a unit is enough to count as another solve.
  dataset.heldOut[0]->camera.translation[2] = 1e-3f;
  EXPECT_NE(dataset.solveFingerprint(), solve);
}

}  // namespace
}  // namespace vesk::gs

namespace vesk::gs {
namespace {

// Staged words are handed over: after the upload the vector is empty and can collect the next
// chunk, and the data lives in a new buffer at the end of chunks. With nothing staged no buffer is
// added, so callers may flush without checking first.
TEST(GuidanceChunk, MovesStagedWordsIntoANamedBuffer) {
  VulkanContext& context = openVulkanContext();
  Transfer transfer(context);
  // Declared after transfer, so the buffers are released before it when the test ends.
  std::vector<GpuBuffer> chunks;
  std::vector<std::uint32_t> words;
  uploadGuidanceChunk(context, transfer, words, chunks, "masks");
  EXPECT_TRUE(chunks.empty());

  words = {1, 0xFFFFFFFFu, 7};
  uploadGuidanceChunk(context, transfer, words, chunks, "depth maps");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(words.empty());
  EXPECT_EQ(chunks[0].name(), "depth maps");
  std::vector<std::uint32_t> back(3);
  // Three words of four bytes. The word with all bits set shows that values come back as raw bits,
  // without passing through a signed or float type.
  transfer.download(chunks[0], back.data(), 12);
  EXPECT_EQ(back, (std::vector<std::uint32_t>{1, 0xFFFFFFFFu, 7}));
}

}  // namespace
}  // namespace vesk::gs
