/*
 * Fills a small mapper by hand, has writeDepmapModel write it as COLMAP text files and compares
 * their lines with the expected text, before COLMAP's own model_analyzer reads the folder. The
 * mapper also holds an image without a pose and a point that is not alive, to show what is left
 * out.
 */
#include "solve/depmap_model_files.h"

#include "files/colmap_model.h"
#include "tests/support/colmap_cli.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as written. A file that cannot be opened gives an empty string, so a
// search for an expected line in it fails.
std::string text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class DepmapModelFiles : public testsupport::TempFolderTest {};

TEST_F(DepmapModelFiles, TheMappersModelAsCOLMAPReadsIt) {
  depth::DepmapMapper mapper;
  mapper.cameras[1] = {1, 2, 1920, 1080, {1500, 960, 540, 0.1}, false};
  depth::DepmapMapper::Image placed;
  placed.id = 7;
  placed.name = "sub/f1.jpg";
  placed.cameraId = 1;
  placed.keypoints = {{10.5, 20.25}, {30, 40}, {50, 60}};
  placed.pointOfKeypoint = {0, 1, 2};
  placed.pose = depth::Pose{};
  placed.colours.assign(3, {1, 2, 3});
  depth::DepmapMapper::Image other = placed;
  other.id = 8;
  other.name = "f2.jpg";
  other.keypoints = {{11, 21}, {31, 41}, {51, 61}};
  depth::DepmapMapper::Image unplaced = placed;
  unplaced.id = 9;
  unplaced.name = "f3.jpg";
  unplaced.pose.reset();
  mapper.images = {placed, other, unplaced};
  mapper.points.resize(3);
  for (std::size_t i = 0; i < 3; ++i) {
    mapper.points[i].position = {0.1 * i, 0.2, 3.0};
    mapper.points[i].colour = {10, 20, static_cast<std::uint8_t>(30 + i)};
    // An observation names its image by the place in mapper.images and its keypoint by index:
    // places 0 and 1 come out as image ids 7 and 8.
    mapper.points[i].observations = {{0, static_cast<std::int32_t>(i)}, {1, static_cast<std::int32_t>(i)}};
  }
  // Ids in the file are the index plus one, so this drops id 2: the list goes from 1 to 3 and the
  // keypoint at (30, 40) gets -1.
  mapper.points[1].alive = false;
  fs::create_directories(path("model"));
  std::ofstream(path("model/stale.txt")) << "old";
  writeDepmapModel(mapper, path("model"));

  const std::string cameras = text(path("model/cameras.txt"));
  // 0.1 is written with 17 significant digits, enough to read the same double back.
  EXPECT_NE(cameras.find("\n1 SIMPLE_RADIAL 1920 1080 1500 960 540 0.10000000000000001\n"), std::string::npos) << cameras;
  const std::string images = text(path("model/images.txt"));
  EXPECT_NE(images.find("\n7 1 0 0 0 0 0 0 1 sub/f1.jpg\n10.5 20.25 1 30 40 -1 50 60 3 \n"), std::string::npos) << images;
  EXPECT_EQ(images.find("f3.jpg"), std::string::npos);
  const std::string points = text(path("model/points3D.txt"));
  EXPECT_NE(points.find("\n1 0 0.20000000000000001 3 10 20 30 0 7 0 8 0\n3 "), std::string::npos) << points;
  EXPECT_FALSE(fs::exists(path("model/stale.txt")));

  // COLMAP itself reads it.
  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "COLMAP is not installed";
  const colmaptest::ColmapRun analysed =
      colmaptest::runColmap({"model_analyzer", "--path", path("model")}, dir_);
  EXPECT_EQ(analysed.exitCode, 0) << analysed.output;
  EXPECT_NE(analysed.output.find("Registered images: 2"), std::string::npos) << analysed.output;
  EXPECT_NE(analysed.output.find("Points: 2"), std::string::npos) << analysed.output;

  // No folder can be made below a regular file, so the write has to throw.
  std::ofstream(path("blocked")) << "a file where the folder goes";
  EXPECT_THROW(writeDepmapModel(mapper, path("blocked/model")), std::exception);
}

}  // namespace
}  // namespace vesk
