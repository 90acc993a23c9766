// What the scan steps do with frames they cannot use and files they cannot write, and how the
// scanner's still parts are told from what moves between panoramas.

#include "scan/scan_dataset.h"
#include "scan/scan_masks.h"

#include "core/log_store.h"
#include "core/project.h"
#include "core/project_paths.h"
#include "files/colmap_binary.h"
#include "files/image_io.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace vesk {
namespace {

namespace fs = std::filesystem;

gs::colmap::CameraModel camera(std::uint32_t id, int model, int side, std::vector<double> params) {
  gs::colmap::CameraModel c;
  c.id = id;
  c.modelId = model;
  c.width = c.height = static_cast<std::uint64_t>(side);
  c.params = std::move(params);
  return c;
}

gs::RGB8Image grey(int side) {
  gs::RGB8Image image;
  image.width = image.height = side;
  image.pixels.assign(static_cast<std::size_t>(side * side * 3), 120);
  return image;
}

class ScanDatasetFailures : public testsupport::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    project_.folder = path("project");
    // A handful of scan points ahead of the cameras, so the dataset gets its sparse model.
    for (int i = 0; i < 20; ++i) points_.positions.insert(points_.positions.end(), {0.1f * i, 0.0f, 3.0f});
    points_.colours.assign(60, 128);
  }
  void frame(const std::string& name, int side) {
    const fs::path file = fs::path(framesDir(project_.folder)) / name;
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(gs::writeJpeg(file.string(), grey(side), 90));
  }
  model::Image image(std::uint32_t id, const std::string& name, std::uint32_t cameraId) const {
    model::Image i;
    i.id = id;
    i.name = name;
    i.cameraId = cameraId;
    return i;
  }
  std::string make(const std::vector<model::Image>& images, const model::Cameras& cameras) {
    return thrownText([&] {
      ScanPlacement::dataset(project_, ScanRecord{}, points_, depth::Similarity{}, images, cameras, &log_,
                             [](const std::string&, std::optional<double>) {}, {});
    });
  }
  bool warned(const std::string& text) const {
    for (const LogLine& line : log_.recentLines())
      if (line.level == 2 && line.text == text) return true;
    return false;
  }

  Project project_;
  E57File::Points points_;
  LogStore log_{200};
};

TEST_F(ScanDatasetFailures, FramesItCannotUseAreCountedAndLeftOutOfTheModel) {
  frame("a.jpg", 64);  // "c.jpg" is missing, "b.jpg" has a camera the solve does not list
  const model::Cameras cameras = {{1, camera(1, 1, 64, {60, 60, 32, 32})}};
  const std::string thrown = make({image(1, "a.jpg", 1), image(2, "b.jpg", 99), image(3, "c.jpg", 1)}, cameras);
  EXPECT_EQ(thrown, "(nothing thrown)");
  EXPECT_TRUE(warned("1 frames have a lens model Quillane cannot take out \xE2\x80\x94 left out"));
  EXPECT_TRUE(warned("1 views could not be written \xE2\x80\x94 left out"));
  std::vector<std::string> names;
  for (const model::Image& placed : model::readImages(datasetDir(project_.folder) + "/sparse/0/images.bin"))
    names.push_back(placed.name);
  EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});
}

TEST_F(ScanDatasetFailures, ALensMaskThatCannotBeWrittenFailsTheDataset) {
  // The side views of a 100° fisheye reach past its lens and get a mask. The second frame's
  // folder is named as the first frame's "_l" mask, so the one of them written second fails.
  frame("k.jpg", 200);
  frame("k_l.png/f.jpg", 200);
  const model::Cameras cameras = {{2, camera(2, 5, 200, {100, 100, 100, 100, 0, 0, 0, 0})}};
  const std::string thrown = make({image(1, "k.jpg", 2), image(2, "k_l.png/f.jpg", 2)}, cameras);
  EXPECT_EQ(thrown.rfind("Could not write the mask " + datasetDir(project_.folder) + "/masks/k_l.png", 0), 0u)
      << thrown;
}

// Eleven thumbnails (ten differences): a cell is still when no more than 4 of the 10 pairs
// differ by 6 or more.
TEST(ScannerMask, TheSixtiethPercentileOfTheChangesDecides) {
  const int stillCell = 100 * kScanMaskWidth + 100;   // differs in 4 pairs
  const int movingCell = 100 * kScanMaskWidth + 300;  // differs in 5 pairs
  const std::set<int> stillPairs = {1, 3, 6, 8};
  const std::set<int> movingPairs = {0, 2, 4, 6, 8};
  std::vector<gs::RGB8Image> thumbnails(11);
  for (int t = 0; t < 11; ++t) {
    gs::RGB8Image& thumbnail = thumbnails[static_cast<std::size_t>(t)];
    thumbnail.width = kScanMaskWidth;
    thumbnail.height = kScanMaskHeight;
    // Everything else changes between every pair.
    thumbnail.pixels.assign(static_cast<std::size_t>(kScanMaskWidth * kScanMaskHeight * 3), t % 2 ? 255 : 0);
  }
  for (const auto& [cell, pairs] : {std::pair{stillCell, stillPairs}, std::pair{movingCell, movingPairs}}) {
    std::uint8_t value = 50;
    for (int t = 0; t < 11; ++t) {
      if (t > 0 && pairs.count(t - 1)) value = value == 50 ? 56 : 50;  // a change of exactly 6
      std::fill_n(thumbnails[static_cast<std::size_t>(t)].pixels.begin() + 3 * cell, 3, value);
    }
  }
  const std::optional<ScanMaskGrid> mask = scannerMask(thumbnails);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ((*mask)[static_cast<std::size_t>(stillCell)], 1);
  EXPECT_EQ((*mask)[static_cast<std::size_t>(stillCell + 2)], 1);  // dilated by 2 cells
  EXPECT_EQ((*mask)[static_cast<std::size_t>(stillCell + 3)], 0);
  EXPECT_EQ((*mask)[static_cast<std::size_t>(movingCell)], 0);
  EXPECT_EQ(std::count(mask->begin(), mask->end(), 1), 25);

  // Fewer than six thumbnails tell nothing.
  thumbnails.resize(5);
  for (gs::RGB8Image& thumbnail : thumbnails) std::fill(thumbnail.pixels.begin(), thumbnail.pixels.end(), 0);
  EXPECT_FALSE(scannerMask(thumbnails).has_value());
}

}  // namespace
}  // namespace vesk
