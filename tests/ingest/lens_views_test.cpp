#include "ingest/lens_views.h"

#include "core/log_store.h"
#include "files/colmap_binary.h"
#include "files/colmap_model.h"
#include "files/image_io.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

gs::colmap::CameraModel camera(std::uint32_t id, int model, std::vector<double> params) {
  gs::colmap::CameraModel c;
  c.id = id;
  c.modelId = model;
  c.width = 200;
  c.height = 200;
  c.params = std::move(params);
  return c;
}

gs::RGB8Image grey(int side, std::uint8_t value) {
  gs::RGB8Image image;
  image.width = image.height = side;
  image.pixels.assign(static_cast<std::size_t>(side * side * 3), value);
  return image;
}

// A solved model of two fisheye lenses at one moment and a plain photo, with one point in
// front of the lenses' common centre; the dataset starts as a copy of it, as the undistorter
// leaves it (names and poses), with the frames in the frames folder.
struct LensFixture {
  fs::path root;
  fs::path frames, dataset, solved, model;

  explicit LensFixture(const std::string& name) : root(testing::freshFolder(name)) {
    frames = root / "frames";
    dataset = root / "dataset";
    solved = root / "solved";
    model = dataset / "sparse";
    for (const fs::path& f : {frames, dataset / "images", solved, model}) fs::create_directories(f);
    const model::Cameras cameras = {
        {1, camera(1, 5, {100, 100, 100, 100, 0, 0, 0, 0})},
        {2, camera(2, 5, {100, 100, 100, 100, 0, 0, 0, 0})},
        {3, camera(3, 1, {150, 150, 100, 100})}};
    std::vector<model::Image> images(3);
    images[0] = {1, "f00001_lens0.jpg", 1, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}, {{100, 100, 0}}};
    // Lens 1 looks the other way.
    images[1] = {2, "f00001_lens1.jpg", 2, {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 0}, {}};
    images[2] = {3, "photo.jpg", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 1}, {{100, 100, 0}}};
    model::Point3D point;
    point.id = 0;
    point.xyz = {0, -3, 4};  // ahead of lens 0, 37° up
    point.track = {{1, 0}, {3, 0}};
    for (const fs::path& folder : {solved, model}) {
      model::writeCameras((folder / "cameras.bin").string(), cameras);
      model::writeImages((folder / "images.bin").string(), images);
      model::writePoints((folder / "points3D.bin").string(), {point});
    }
    for (const char* name : {"f00001_lens0.jpg", "f00001_lens1.jpg", "photo.jpg"}) {
      EXPECT_TRUE(gs::writeJpeg((frames / name).string(), grey(200, 120), 90));
      EXPECT_TRUE(gs::writeJpeg((dataset / "images" / name).string(), grey(200, 120), 90));
    }
  }
  std::map<std::string, std::string> replace(LogStore* log = nullptr) {
    return LensViews::replaceFisheyes(frames.string(), dataset.string(), solved.string(), log, {});
  }
  // The dataset's model names no image that is missing from its images folder.
  void expectModelImagesPresent() const {
    for (const model::Image& image : model::readImages((model / "images.bin").string()))
      EXPECT_TRUE(fs::exists(dataset / "images" / image.name)) << image.name;
  }
};

TEST(LensViews, FisheyeFramesBecomeFiveViewsEachInARewrittenModel) {
  LensFixture f("lens-views");
  LogStore log(50);
  std::vector<std::string> reports;
  const auto renames = LensViews::replaceFisheyes(
      f.frames.string(), f.dataset.string(), f.solved.string(), &log,
      [&](const std::string& text, double) { reports.push_back(text); });
  ASSERT_EQ(renames.size(), 10u);
  EXPECT_EQ(renames.at("f00001_lens1_u.jpg"), "f00001_lens1.jpg");
  EXPECT_EQ(reports.back(), "Making views of the fisheye frames 2/2");

  const auto images = model::readImages((f.model / "images.bin").string());
  std::vector<std::string> names;
  for (const model::Image& image : images) names.push_back(image.name);
  const std::vector<std::string> expected = {
      "f00001_lens0_c.jpg", "f00001_lens0_d.jpg", "f00001_lens0_l.jpg", "f00001_lens0_r.jpg",
      "f00001_lens0_u.jpg", "f00001_lens1_c.jpg", "f00001_lens1_d.jpg", "f00001_lens1_l.jpg",
      "f00001_lens1_r.jpg", "f00001_lens1_u.jpg", "photo.jpg"};
  EXPECT_EQ(names, expected);
  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_EQ(images[i].id, i + 1);

  // Five pinhole cameras per lens; the fisheye cameras are gone, the photo's stays.
  const auto cameras = gs::colmap::readCamerasBin((f.model / "cameras.bin").string());
  EXPECT_EQ(cameras.size(), 11u);
  EXPECT_FALSE(cameras.count(1) || cameras.count(2));
  EXPECT_EQ(cameras.at(3).modelId, 1);
  EXPECT_EQ(cameras.at(4).width, 512u);  // lround(2 × 100) lifted to the smallest view

  // The point ahead of lens 0 and a little up lands in its "_c" and "_u" views, and in the photo.
  const auto points = model::readPoints((f.model / "points3D.bin").string());
  ASSERT_EQ(points.size(), 1u);
  std::vector<std::string> seenIn;
  for (const auto& [id, index] : points[0].track) seenIn.push_back(names[id - 1]);
  EXPECT_EQ(seenIn, (std::vector<std::string>{"f00001_lens0_c.jpg", "f00001_lens0_u.jpg", "photo.jpg"}));
  const model::Image& up = images[4];
  ASSERT_EQ(up.points2D.size(), 1u);
  EXPECT_EQ(up.points2D[0].point3DId, 0);

  // The views share the frame's centre; only the rotation turns.
  EXPECT_NEAR(images[2].translation[0], 0.0, 1e-12);
  EXPECT_FALSE(fs::exists(f.dataset / "images" / "f00001_lens0.jpg"));
  EXPECT_TRUE(fs::exists(f.dataset / "images" / "photo.jpg"));
  EXPECT_TRUE(fs::exists(f.dataset / "images" / "f00001_lens1_r.jpg"));
  // The side views reach past the lens's 100°: their dark corners are masked.
  EXPECT_TRUE(fs::exists(f.dataset / "masks" / "f00001_lens0_l.png"));
  EXPECT_FALSE(fs::exists(f.dataset / "masks" / "f00001_lens0_c.png"));

  bool logged = false;
  for (const LogLine& line : log.recentLines())
    logged |= line.text == "Fisheye lens edges: 2 fisheye frames made 10 views, toward the edges "
                           "of each lens as well as down it \xE2\x80\x94 up and down among them";
  EXPECT_TRUE(logged);

  // A second call finds no fisheye image left and writes nothing.
  EXPECT_TRUE(f.replace().empty());
}

TEST(LensViews, NothingToCutOrAFrameThatCannotBeUsed) {
  {
    LensFixture f("lens-views-plain");
    const model::Cameras plain = {{1, camera(1, 1, {150, 150, 100, 100})},
                                  {2, camera(2, 1, {150, 150, 100, 100})},
                                  {3, camera(3, 1, {150, 150, 100, 100})}};
    model::writeCameras((f.solved / "cameras.bin").string(), plain);
    const auto before = fs::last_write_time(f.model / "images.bin");
    EXPECT_TRUE(f.replace().empty());
    EXPECT_EQ(fs::last_write_time(f.model / "images.bin"), before);
    EXPECT_FALSE(fs::exists(f.dataset / "masks"));
  }
  {
    // A frame that is not a picture fails the step by its name; the model is left as it was.
    LensFixture f("lens-views-broken");
    std::ofstream((f.frames / "f00001_lens1.jpg").string()) << "not a picture";
    try {
      f.replace();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not read the fisheye frame " + (f.frames / "f00001_lens1.jpg").string() + ".");
    }
    EXPECT_EQ(model::readImages((f.model / "images.bin").string()).size(), 3u);
    f.expectModelImagesPresent();
  }
  {
    // A view that cannot be written (a folder stands in its place) fails the step by its name.
    LensFixture f("lens-views-unwritable");
    fs::create_directories(f.dataset / "images" / "f00001_lens0_r.jpg" / "x");
    try {
      f.replace();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Could not write the lens view " +
                                           (f.dataset / "images" / "f00001_lens0_r.jpg").string() + ".");
    }
    EXPECT_TRUE(fs::exists(f.dataset / "images" / "f00001_lens0.jpg"));
    f.expectModelImagesPresent();
  }
}

TEST(LensViewsSummary, FramesViewsAndTotals) {
  struct Case { int frames; int images; std::optional<int> total; const char* text; };
  for (const Case& c : {Case{120, 600, 150, "120/150 frames \xC2\xB7 600 views"},
                        Case{120, 120, std::nullopt, "120 images"},
                        Case{85, 85, 131, "85/131 images"},
                        Case{1, 1234567, std::nullopt, "1 frames \xC2\xB7 1,234,567 views"}}) {
    EXPECT_EQ(lensViewsSummary(c.frames, c.images, c.total), c.text);
  }
}

}  // namespace
}  // namespace vesk
