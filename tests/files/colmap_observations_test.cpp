/*
 * Checks how 3D points are added to a COLMAP model on disk and how observations and points are
 * read back. A small binary model with one linked 2D point per image is written first, then points
 * are added with or without tracks and the files are read again to compare ids, links and
 * positions. Where the COLMAP program is available, it must accept the changed model too. Text
 * models and files that end early are covered by inline data.
 */
#include "files/colmap_observations.h"

#include "files/colmap_binary.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::gs::colmap {
namespace {

namespace fs = std::filesystem;
using colmaptest::ScratchFolder;

// Returns the file byte for byte, so two calls can show that a file was left unchanged.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder must already exist, as nothing is created here.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Two images of one camera; 2D point 0 of each observes point 41, points 1 to 3 are free.
void writeBinaryModel(const fs::path& folder) {
  CameraModel camera;
  camera.id = 1;
  camera.width = 200;
  camera.height = 150;
  camera.params = {180, 180, 100, 75};
  model::writeCameras((folder / "cameras.bin").string(), {{1, camera}});
  std::vector<model::Image> images;
  for (uint32_t id : {1u, 2u}) {
    model::Image image;
    image.id = id;
    image.name = "f" + std::to_string(id) + ".jpg";
    image.cameraId = 1;
    image.translation = {id == 1 ? 0.0 : -1.0, 0, 4};
    // The third value is the observed point's id, and -1 marks a 2D point that is free to take.
    // With four entries the valid indices are 0 to 3.
    image.points2D = {{100, 75, 41}, {120, 80, -1}, {60, 90, -1}, {30, 20, -1}};
    images.push_back(image);
  }
  model::writeImages((folder / "images.bin").string(), images);
  model::Point3D point;
  point.id = 41;
  point.xyz = {0, 0, 0};
  // The track repeats the links stored in the images, as pairs of image id and 2D point index.
  // Both sides have to agree, so a change to one needs the matching change to the other.
  point.track = {{1, 0}, {2, 0}};
  model::writePoints((folder / "points3D.bin").string(), {point});
}

// Tests pass a different x for each track, so a point read back can be matched to its input.
PointRecord trackOf(std::vector<std::pair<uint32_t, uint32_t>> track, double x = 0.5) {
  PointRecord p;
  p.x = x;
  p.y = 0.1;
  p.z = 0.2;
  p.r = 9;
  p.track = std::move(track);
  return p;
}

// Returns without checking when COLMAP is not available. The logs and the converted text go beside
// the model, so the model has to lie in a subfolder of the scratch folder. A failed ASSERT leaves
// only this helper, not the test that called it.
void expectColmapAccepts(const fs::path& model, const char* points, const char* observations) {
  if (!colmaptest::colmapAvailable()) return;
  const fs::path logs = model.parent_path() / "glog";
  const auto run = colmaptest::runColmap({"model_analyzer", "--path", model.string()}, logs);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(points), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(observations), std::string::npos) << run.output;
  const fs::path text = model.parent_path() / "as-text";
  fs::create_directories(text);
  const auto converted = colmaptest::runColmap({"model_converter", "--input_path", model.string(),
                                                "--output_path", text.string(), "--output_type",
                                                "TXT"},
                                               logs);
  EXPECT_EQ(converted.exitCode, 0) << converted.output;
}

TEST(ColmapObservations, AddsObservedPointsToFreeTwoDPoints) {
  ScratchFolder scratch("colmap-obs");
  const fs::path folder = scratch.path() / "model";
  fs::create_directories(folder);
  writeBinaryModel(folder);

  // A track needs two usable entries to become a point. The first input keeps only (2, 1) and is
  // dropped, and that 2D point must stay free, because the second input takes it. Ids go only to
  // the points that are kept: 42 and 43, following 41.
  const std::vector<PointRecord> input = {
      trackOf({{1, 0}, {2, 1}}, 1),                  // (1, 0) already sees 41: one left, dropped
      trackOf({{1, 1}, {2, 1}, {1, 4}, {9, 0}}, 2),  // index 4 = count, image 9 unknown
      trackOf({{1, 2}, {2, 2}}, 3),
  };
  EXPECT_EQ(addPointsBinary(folder.string(), input), 2);

  const auto images = model::readImages((folder / "images.bin").string());
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].points2D[0].point3DId, 41);
  EXPECT_EQ(images[0].points2D[1].point3DId, 42);
  EXPECT_EQ(images[1].points2D[1].point3DId, 42);
  EXPECT_EQ(images[0].points2D[2].point3DId, 43);
  EXPECT_EQ(images[1].points2D[2].point3DId, 43);
  EXPECT_EQ(images[0].points2D[3].point3DId, -1);
  const auto points = model::readPoints((folder / "points3D.bin").string());
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[1].id, 42u);
  EXPECT_EQ(points[1].xyz[0], 2.0);
  EXPECT_EQ(points[1].rgb[0], 9);
  EXPECT_EQ(points[1].track, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 1}}));
  EXPECT_EQ(points[2].id, 43u);
  // No partly written file may remain beside the finished one.
  EXPECT_FALSE(fs::exists(folder / "images.bin.part"));
  // Three points with two track entries each make the six observations.
  expectColmapAccepts(folder, "Points: 3", "Observations: 6");

  // The observations and the positions see the new points.
  const Observations seen = readImages(folder.string());
  ASSERT_EQ(seen.size(), 2u);
  // Of the four 2D points, index 3 is still free and is left out, so positions in this list need
  // not equal the 2D point indices in the file.
  ASSERT_EQ(seen.at(1).size(), 3u);
  EXPECT_EQ(seen.at(1)[1].point3DId, 42);
  EXPECT_EQ(seen.at(1)[1].x, 120);
  const PointPositions positions = readPoints(folder.string());
  EXPECT_EQ(positions.size(), 3u);
  EXPECT_EQ(positions.at(43)[0], 3.0);
  const auto list = readPointList(folder.string());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].track, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {2, 2}}));

  // Nothing to add: nothing is written.
  const std::string before = readText(folder / "images.bin");
  // (1, 1) now belongs to point 42, which leaves (2, 3) alone and below the two that are needed.
  EXPECT_EQ(addPointsBinary(folder.string(), {trackOf({{1, 1}, {2, 3}})}), 0);
  EXPECT_EQ(readText(folder / "images.bin"), before);
}

TEST(ColmapObservations, AddPointsBinaryNeedsABinaryModel) {
  ScratchFolder scratch("colmap-obs");
  const std::string folder = scratch.path().string();
  // With no input the call returns 0 even in an empty folder, so the need for a binary model
  // applies only when there is something to add.
  EXPECT_EQ(addPointsBinary(folder, {}), 0);
  writeText(scratch.path() / "images.txt", "");
  try {
    addPointsBinary(folder, {trackOf({{1, 1}, {2, 1}})});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No binary model to add points to in " + folder);
  }
}

// The largest id is taken from the points file alone: the images still mention 41, but with an
// empty points file numbering begins at 1.
TEST(ColmapObservations, FirstNewIdFollowsTheLargest) {
  ScratchFolder scratch("colmap-obs");
  const fs::path folder = scratch.path() / "model";
  fs::create_directories(folder);
  writeBinaryModel(folder);
  model::writePoints((folder / "points3D.bin").string(), {});
  EXPECT_EQ(addPointsBinary(folder.string(), {trackOf({{1, 3}, {2, 3}})}), 1);
  EXPECT_EQ(readPoints(folder.string()).begin()->first, 1u);
}

TEST(ColmapObservations, AppendsUnobservedPointsToABinaryModel) {
  ScratchFolder scratch("colmap-obs");
  const fs::path folder = scratch.path() / "model";
  fs::create_directories(folder);
  writeBinaryModel(folder);
  // Positions and colours are flat lists with three values per point, so these six make two
  // points.
  addPoints(folder.string(), {1, 2, 3, 4, 5, 6}, {10, 20, 30, 40, 50, 60});
  const auto points = model::readPoints((folder / "points3D.bin").string());
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].id, 41u);
  EXPECT_EQ(points[0].track.size(), 2u);
  EXPECT_EQ(points[1].id, 42u);
  EXPECT_EQ(points[2].id, 43u);
  EXPECT_EQ(points[2].xyz, (std::array<double, 3>{4, 5, 6}));
  EXPECT_EQ(points[2].rgb, (std::array<uint8_t, 3>{40, 50, 60}));
  EXPECT_TRUE(points[2].track.empty());
  // The observation count stays at the original two, because the added points have empty tracks.
  expectColmapAccepts(folder, "Points: 3", "Observations: 2");

  // Without any points file, the binary file is made.
  ScratchFolder bare("colmap-obs");
  // The folder holds no cameras or images either; adding such points needs neither.
  addPoints(bare.path().string(), {0.5, 0.5, 0.5}, {1, 2, 3});
  const auto made = model::readPoints((bare.path() / "points3D.bin").string());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].id, 1u);
  addPoints(bare.path().string(), {}, {});
  EXPECT_EQ(model::readPoints((bare.path() / "points3D.bin").string()).size(), 1u);
}

TEST(ColmapObservations, TextModels) {
  ScratchFolder scratch("colmap-obs");
  const fs::path folder = scratch.path();
  // Image 1 has one free 2D point, which is dropped, and two linked ones. The blank line after
  // image 2 is its 2D point line, so that image stays with an empty list. The line after the
  // unreadable id x is passed over along with it, or "1 2 3" would be taken for an image.
  writeText(folder / "images.txt",
            "# a comment\r\n"
            "\n"
            "1 1 0 0 0 0 0 0 1 a.jpg\r\n"
            "10 20 -1 11 21 5 12 22 6\r\n"
            "2 1 0 0 0 0 0 0 1 b.jpg\n"
            "\n"
            "x 1 0 0 0 0 0 0 1 bad.jpg\n"
            "1 2 3\n"
            "3 1 0 0 0 0 0 0 1 last.jpg\n");
  const Observations seen = readImages(folder.string());
  ASSERT_EQ(seen.size(), 2u);  // the last image has no 2D-point line; id x does not parse
  ASSERT_EQ(seen.at(1).size(), 2u);
  EXPECT_EQ(seen.at(1)[1].x, 12);
  EXPECT_EQ(seen.at(1)[1].point3DId, 6);
  EXPECT_TRUE(seen.at(2).empty());

  // A missing points file means no points, unlike a missing images file, which throws.
  EXPECT_TRUE(readPoints(folder.string()).empty());
  EXPECT_TRUE(readPointList(folder.string()).empty());

  // The line that does not parse is skipped, and the last point, which ends at its error, is kept
  // with an empty track.
  writeText(folder / "points3D.txt",
            "# id x y z r g b error track\n"
            "5 1 2 3 255 256 7 0.5 1 0 2 1\n"
            "bad line\n"
            "9 4 5 6 1 2 3 0\n");
  const auto list = readPointList(folder.string());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].g, 0);  // the low byte of 256
  EXPECT_EQ(list[0].error, 0.5);
  EXPECT_EQ(list[0].track, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 1}}));
  EXPECT_TRUE(list[1].track.empty());

  // The text form is kept because points3D.txt exists. The new line goes at the end with id 10,
  // one above the largest, and 0.1 is written with 17 significant digits so that it reads back as
  // the same double.
  addPoints(folder.string(), {0.1, -2, 3}, {4, 5, 6});
  EXPECT_FALSE(fs::exists(folder / "points3D.bin"));
  const std::string text = readText(folder / "points3D.txt");
  EXPECT_TRUE(text.ends_with("9 4 5 6 1 2 3 0\n10 0.10000000000000001 -2 3 4 5 6 0\n")) << text;
  EXPECT_EQ(readPoints(folder.string()).size(), 3u);
}

TEST(ColmapObservations, Failures) {
  ScratchFolder scratch("colmap-obs");
  const std::string folder = scratch.path().string();
  try {
    readImages(folder);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No images.bin or images.txt in " + folder);
  }
  // Binary files that end early.
  struct Case {
    const char* file;
    std::string bytes;
  };
  const std::string count(8, '\0');
  // The explicit lengths keep the zero bytes, which would otherwise end the string. After the
  // count of one come the 64 fixed bytes of an image and then a name that never reaches its
  // terminating zero.
  const std::string oneImage = std::string("\1\0\0\0\0\0\0\0", 8) + std::string(64, '\0') + "a";
  // Twenty bytes end inside the coordinates, since the id takes eight and x, y and z take 24.
  const std::string onePoint = std::string("\1\0\0\0\0\0\0\0", 8) + std::string(20, '\0');
  for (const Case& c : {Case{"images.bin", ""}, Case{"images.bin", oneImage},
                        Case{"points3D.bin", "abc"}, Case{"points3D.bin", onePoint}}) {
    ScratchFolder one("colmap-obs");
    const fs::path path = one.path() / c.file;
    writeText(path, c.bytes);
    SCOPED_TRACE(path.string());
    try {
      if (std::string(c.file) == "images.bin")
        readImages(one.path().string());
      else
        readPointList(one.path().string());
      // Unlike FAIL, this does not return, so the remaining cases still run.
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Truncated COLMAP file: " + path.string());
    }
  }
}

}  // namespace
}  // namespace vesk::gs::colmap
