#include "solve/undistorted_dataset.h"

#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(UndistortionRoi, TurnsCropSettingsIntoRegionOptions) {
  struct Case {
    double bottom, edge;
    std::vector<std::string> args;
    double keptEdge;
  };
  const Case cases[] = {
      {0, 0, {}, 0},
      {0, 0.1, {"--roi_min_x", "0.1000", "--roi_max_x", "0.9000", "--roi_min_y", "0.1000",
                "--roi_max_y", "0.9000"}, 0.1},
      {0.3, 0, {"--roi_max_y", "0.7000"}, 0},
      {0.5, 0.35, {"--roi_min_x", "0.1250", "--roi_max_x", "0.8750", "--roi_min_y", "0.1250",
                   "--roi_max_y", "0.5000"}, 0.125},
      {0.9, 0.6, {"--roi_min_x", "0.1250", "--roi_max_x", "0.8750", "--roi_min_y", "0.1250",
                  "--roi_max_y", "0.5000"}, 0.125},
      {-1, -1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bottom) + " " + std::to_string(c.edge));
    const UndistortionRoi roi = undistortionRoi(c.bottom, c.edge);
    EXPECT_EQ(roi.args, c.args);
    EXPECT_DOUBLE_EQ(roi.edge, c.keptEdge);
  }
}

TEST(TidyUndistortedDataset, MovesTheModelWhereTrainingLooks) {
  colmaptest::ScratchFolder scratch("tidy");
  const fs::path d = scratch.path();
  fs::create_directories(d / "sparse");
  fs::create_directories(d / "stereo" / "depth_maps");
  fs::create_directories(d / "images");
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin", "project.ini"}) {
    std::ofstream(d / "sparse" / name) << name;
  }
  std::ofstream(d / "run-colmap-geometric.sh") << "x";
  std::ofstream(d / "run-colmap-photometric.sh") << "x";

  tidyUndistortedDataset(d.string());
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
    EXPECT_TRUE(fs::is_regular_file(d / "sparse" / "0" / name)) << name;
    EXPECT_FALSE(fs::exists(d / "sparse" / name)) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(d / "sparse" / "project.ini"));
  EXPECT_FALSE(fs::exists(d / "stereo"));
  EXPECT_FALSE(fs::exists(d / "run-colmap-geometric.sh"));
  EXPECT_FALSE(fs::exists(d / "run-colmap-photometric.sh"));
  EXPECT_TRUE(fs::is_directory(d / "images"));

  // Already tidy: the model stays where it is.
  tidyUndistortedDataset(d.string());
  EXPECT_TRUE(fs::is_regular_file(d / "sparse" / "0" / "cameras.bin"));
  std::ifstream in(d / "sparse" / "0" / "images.bin");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "images.bin");
}

}  // namespace
}  // namespace vesk
