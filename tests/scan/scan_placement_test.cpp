/*
 * Lays out a project as the frame-cutting step would leave it, with a LAS floor, grey views, a
 * scan record and one mask, and has placement turn it into a training dataset. The record ties
 * these together: it names the scan file, the view size and focal length, and a pose for each
 * view. Tests then read the dataset back, both directly and through COLMAP, and check the messages
 * for projects that can't be placed. The thinning of points is tested apart, on points in memory.
 */
#include "scan/scan_placement.h"

#include "core/project.h"
#include "core/project_paths.h"
#include "depth/mask_kit.h"
#include "files/image_io.h"
#include "selfcheck/scanner_capture_fixtures.h"
#include "tests/support/colmap_cli.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Holds the project that the tests hand to placement; prepare fills its folder, and a test may
// then narrow the views through the project's groups.
class ScanPlacementTest : public testsupport::TempFolderTest {
 protected:
  // A room's floor as a LAS scan and views looking down at it from 1 m up, cut as "frames".
  void prepare(int viewCount, int size = 64) {
    project_.folder = path("project");
    const fs::path frames = framesDir(project_.folder);
    fs::create_directories(frames);
    std::vector<TestLasPoint> floor;
    // 60 x 60 points 2 cm apart make 3600, spanning 10 to 11.18 and 20 to 21.18. The largest
    // colour is 59 * 4 = 236.
    for (int x = 0; x < 60; ++x)
      for (int y = 0; y < 60; ++y)
        floor.push_back({10 + x * 0.02, 20 + y * 0.02, 0, static_cast<std::uint16_t>(x * 4), 90, static_cast<std::uint16_t>(y * 4)});
    testsupport::writeBytes(path("floor.las"), makeTestLas(floor, 2, 3));
    ScanRecord record;
    record.source = path("floor.las");
    record.size = size;
    // A focal length of half the size gives a 90 degree view.
    record.focal = size / 2.0;
    gs::RGB8Image grey;
    grey.width = grey.height = size;
    grey.pixels.assign(static_cast<std::size_t>(size) * size * 3, 100);
    // The quaternion (0, 1, 0, 0) is a half turn about x, so R = diag(1, -1, -1). For a camera at
    // c = (10.6 + 0.1 i, 20.6, 1), t = -R c = (-(10.6 + 0.1 i), 20.6, 1). The names keep their
    // five digits up to nine views.
    for (int i = 0; i < viewCount; ++i) {
      const std::string name = "f0000" + std::to_string(i + 1) + "_v00.jpg";
      ASSERT_TRUE(gs::writeJpeg((frames / name).string(), grey, 90));
      // Looking down (+z of the camera is -z of the scan) from above the floor's middle.
      record.views.push_back({name, "pano", {0, 1, 0, 0}, {-(10.6 + 0.1 * i), 20.6, 1.0}});
    }
    record.write(scanRecordPath(frames.string(), ""));
    // Just the first view gets a mask, and it masks nothing, so the tests can tell a mask that is
    // carried over from one that is made up.
    writeMask(std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size, 0), size, size,
              scanMasksFolder(frames.string()) + "/f00001_v00.png");
  }
  Project project_;
};

TEST_F(ScanPlacementTest, TheScannersViewsBecomeADatasetColmapReads) {
  // An odd size puts the centre at 32.5, which would show if a half were rounded away.
  prepare(4, 65);
  CameraGroup group;
  group.kind = "scan";
  group.images = {"f00001_v00.jpg", "f00002_v00.jpg", "f00004_v00.jpg"};  // the third was excluded
  project_.groups = {group};
  std::vector<std::string> reports;
  const ScanPlacement::Result result =
      ScanPlacement::place(project_, nullptr, [&](const std::string& text, std::optional<double>) { reports.push_back(text); }, {});
  EXPECT_EQ(result.views, 3);
  // The floor is small enough to be kept whole, without thinning.
  EXPECT_EQ(result.points, 3600u);

  const fs::path dataset = datasetDir(project_.folder);
  // Equal inode numbers mean one file under two names. That holds within one file system, and both
  // folders lie in the same temporary folder.
  struct stat frame {}, linked {};
  ASSERT_EQ(::stat((fs::path(framesDir(project_.folder)) / "f00001_v00.jpg").c_str(), &frame), 0);
  ASSERT_EQ(::stat((dataset / "images/f00001_v00.jpg").c_str(), &linked), 0);
  EXPECT_EQ(frame.st_ino, linked.st_ino);  // a hard link, not a copy
  EXPECT_FALSE(fs::exists(dataset / "images/f00003_v00.jpg"));
  EXPECT_TRUE(fs::exists(dataset / "masks/f00001_v00.png"));
  EXPECT_FALSE(fs::exists(dataset / "masks/f00002_v00.png"));
  EXPECT_TRUE(fs::exists(dataset / "depths/f00004_v00.png"));
  EXPECT_TRUE(fs::exists(dataset / "sparse/0/depth_params.json"));

  const std::vector<model::Image> images = model::readImages((dataset / "sparse/0/images.bin").string());
  ASSERT_EQ(images.size(), 3u);
  // Ids run from 1 without a gap: the fourth view becomes image 3 because the third was left out.
  EXPECT_EQ(images[2].id, 3u);
  EXPECT_EQ(images[2].name, "f00004_v00.jpg");
  // Element 4 is the middle of the 3 x 3 matrix, -1 in diag(1, -1, -1).
  EXPECT_NEAR(images[0].rotation[4], -1.0, 1e-12);  // 180 degrees about x

  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "COLMAP is not installed";
  fs::create_directories(path("text"));
  const colmaptest::ColmapRun run = colmaptest::runColmap(
      {"model_converter", "--input_path", (dataset / "sparse/0").string(), "--output_path", path("text"),
       "--output_type", "TXT"},
      dir_);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string cameras = testsupport::readBytes(path("text/cameras.txt"));
  EXPECT_NE(cameras.find("1 PINHOLE 65 65 32.5 32.5 32.5 32.5"), std::string::npos) << cameras;
}

TEST_F(ScanPlacementTest, RecordsAndViewsItCannotPlace) {
  project_.folder = path("empty");
  fs::create_directories(framesDir(project_.folder));
  // Captures by reference, so each call sees the folder that prepare has set in the meantime.
  const auto place = [&] { ScanPlacement::place(project_, nullptr, [](const std::string&, std::optional<double>) {}, {}); };
  EXPECT_EQ(thrownText(place), "The scan's views have no placement on record. Run Prepare frames again.");
  prepare(2);
  EXPECT_EQ(thrownText(place), "COLMAP needs at least 3 images.");
  // A second record beside the first stands for a second scan. There are still just two views, so
  // this message also shows that records are counted before images.
  ScanRecord other;
  other.write(scanRecordPath(framesDir(project_.folder), "s02_"));
  EXPECT_EQ(thrownText(place), "Only one lidar scan per project for now: each scan has its own coordinates.");
}

TEST(ScanThinning, EvenCellsAndRoundedColours) {
  E57File::Points points;
  // Ten points in one spot, five with red 10 and five with red 11, so their mean is 10.5.
  for (int i = 0; i < 10; ++i) {
    points.positions.insert(points.positions.end(), {1.0f, 2.0f, 3.0f});
    points.colours.insert(points.colours.end(), {static_cast<std::uint8_t>(10 + i % 2), 0, 0});
  }
  const auto one = ScanPlacement::thinnedPoints(points, 5);  // no extent: one cell
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].r, 11);  // 10.5 rounds away from zero
  // Without colours the points fall back to a grey of 160.
  points.colours.clear();
  // Ten points meet a limit of ten, so none are merged, though all share one position.
  const auto whole = ScanPlacement::thinnedPoints(points, 10);
  ASSERT_EQ(whole.size(), 10u);
  EXPECT_EQ(whole[3].g, 160);
  const auto sparse = ScanPlacement::sparsePoints(whole);
  // Sparse point ids start at 1, and the tracks are empty because no image observations go with
  // scanned points.
  EXPECT_EQ(sparse.back().id, 10u);
  EXPECT_TRUE(sparse.back().track.empty());
}

}  // namespace
}  // namespace vesk
