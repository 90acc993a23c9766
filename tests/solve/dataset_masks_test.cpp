/*
 * Runs ColmapRunner::datasetMasks on small made-up datasets and reads back the mask files it
 * writes. A test paints images where one part looks alike in the views and the rest is noise, adds
 * frame masks, registers the images in a sparse model, then checks the returned count and a few
 * pixels. Frame masks and model must be on disk before masks() is called, as the runner is handed
 * only the project and the renames.
 */
#include "solve/colmap_runner.h"

#include "core/text.h"
#include "depth/mask_kit.h"
#include "tests/solve/solve_fixture.h"
#include "tests/support/stand_in_models.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk {
namespace {

using colmaptest::ModelImage;
namespace fs = std::filesystem;

// Dataset images of 64 × 64: the half that never changes (top or bottom) stands for the rig.
class DatasetMasks : public colmaptest::SolveFixture {
 protected:
  std::string dataset() const { return datasetDir(project_.folder); }
  // Row 32 starts the lower half: stillTop makes rows 0 to 31 a flat 80 and fills rows 32 to 63
  // with noise.
  void image(const std::string& name, bool stillTop) {
    gs::RGB8Image picture{64, 64, std::vector<std::uint8_t>(64 * 64 * 3)};
    for (int y = 0; y < 64; ++y) {
      const bool still = stillTop ? y < 32 : y >= 32;
      for (int x = 0; x < 64; ++x)
        for (int c = 0; c < 3; ++c)
          picture.pixels[(y * 64 + x) * 3 + c] = still ? 80 : static_cast<std::uint8_t>(noise_() & 0xFF);
    }
    const fs::path path = fs::path(dataset()) / "images" / name;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(gs::writePng(path.string(), picture));
  }
  // The mask is 2 × 2 and all zeros, so the masked pixels expected below cannot be copied from it.
  // The frame's extension stays in the file name: f00001.png gives f00001.png.png.
  void frameMask(const std::string& frame) {
    writeMask(std::vector<std::uint8_t>(4, 0), 2, 2, frameMasksDir(project_.folder) + "/" + frame + ".png");
  }
  // 1 masked, 0 kept, -1 no mask file.
  int maskedAt(const std::string& name, int x, int y) {
    // Dataset masks drop the image's extension, unlike frame masks. Pixels lie row by row: (30, 5)
    // is element 5 * 64 + 30 = 350.
    const auto mask = readMask(dataset() + "/masks/" + stripExtension(name) + ".png", 64, 64);
    return mask ? (*mask)[y * 64 + x] : -1;
  }
  std::int32_t masks(const std::map<std::string, std::string>& renames = {}) {
    ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
    return runner.datasetMasks(project_, renames, {});
  }
  // One generator runs on through a test's images, so their noisy parts differ from image to
  // image, while the fixed seed makes test runs repeat.
  std::mt19937 noise_{5};
};

TEST_F(DatasetMasks, NothingToDoIsNoFailure) {
  EXPECT_EQ(masks(), 0);  // no frame masks
  frameMask("f00001.png");
  EXPECT_EQ(masks(), 0);  // no dataset model
  EXPECT_FALSE(fs::exists(dataset() + "/masks"));
}

TEST_F(DatasetMasks, EachLensOfEachCameraIsJudgedApart) {
  // Camera 1 has two lenses, camera 2 shares a tag with camera 1; their still halves differ,
  // so a group mixing them would find nothing still.
  std::vector<ModelImage> registered;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    for (const auto& [name, camera, stillTop] :
         {std::tuple{"f0000" + n + "_lens1.png", 1u, true}, {"f0000" + n + "_lens2.png", 1u, false},
          {"g0000" + n + "_lens1.png", 2u, false}}) {
      image(name, stillTop);
      frameMask(name);
      registered.push_back({name, camera});
    }
  }
  // Masked frames outside the model, and registered images without a frame mask, get none.
  image("f00007_lens1.png", true);
  frameMask("f00007_lens1.png");
  image("h00001.png", true);
  registered.push_back({"h00001.png", 1});
  colmaptest::writeModel(fs::path(dataset()) / "sparse", {colmaptest::pinholeCamera(1), colmaptest::pinholeCamera(2)},
                         registered);

  // Three lens views in six frames give 18; f00007 is not registered and h00001 has no frame mask,
  // so neither counts.
  EXPECT_EQ(masks(), 18);
  EXPECT_EQ(maskedAt("f00003_lens1.png", 30, 5), 1);
  EXPECT_EQ(maskedAt("f00003_lens1.png", 30, 60), 0);
  EXPECT_EQ(maskedAt("f00003_lens2.png", 30, 60), 1);
  EXPECT_EQ(maskedAt("f00003_lens2.png", 30, 5), 0);
  EXPECT_EQ(maskedAt("g00003_lens1.png", 30, 60), 1);
  EXPECT_EQ(maskedAt("f00007_lens1.png", 30, 5), -1);
  EXPECT_EQ(maskedAt("h00001.png", 30, 5), -1);
}

TEST_F(DatasetMasks, LensViewsTakeTheMaskOfTheirFrame) {
  std::vector<ModelImage> registered;
  std::map<std::string, std::string> renames;
  for (int i = 1; i <= 7; ++i) {
    const std::string view = "f0000" + std::to_string(i) + "_c.png";
    const std::string frame = "f0000" + std::to_string(i) + ".png";
    image(view, true);
    registered.push_back({view, 1});
    // The key is the dataset view, the value its frame: the frame's name finds the frame mask, but
    // the dataset mask is written under the view's name.
    renames[view] = frame;
    if (i != 4) frameMask(frame);
  }
  colmaptest::writeModel(fs::path(dataset()) / "sparse", {colmaptest::pinholeCamera(1)}, registered);
  EXPECT_EQ(masks(renames), 6);  // six frames are enough to tell what stays still
  EXPECT_EQ(maskedAt("f00002_c.png", 30, 5), 1);
  EXPECT_EQ(maskedAt("f00004_c.png", 30, 5), -1);
}

TEST_F(DatasetMasks, ThePersonModelFindsPeopleInTheDatasetToo) {
  testsupport::useStandInTools((fake_.root() / "tools").string(), {false, true});
  std::vector<ModelImage> registered;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "f0000" + std::to_string(i) + ".png";
    gs::RGB8Image picture{64, 64, std::vector<std::uint8_t>(64 * 64 * 3)};
    for (std::size_t p = 0; p < picture.pixels.size(); p += 3) {
      // New grey noise in each image leaves no still background, so the masked figure is not
      // explained by a flat area around it.
      const std::uint8_t grey = static_cast<std::uint8_t>(noise_() & 0xFF);
      picture.pixels[p] = picture.pixels[p + 1] = picture.pixels[p + 2] = grey;
    }
    // The operator: a red figure in the same place of every view, moving a little.
    for (int y = 40; y < 60; ++y)
      for (int x = 20 + i % 2; x < 30 + i % 2; ++x) {
        // Odd views cover columns 21 to 30 and even ones 20 to 29, so (25, 50) lies inside the
        // figure in all six.
        picture.pixels[(y * 64 + x) * 3] = 230;
        picture.pixels[(y * 64 + x) * 3 + 1] = picture.pixels[(y * 64 + x) * 3 + 2] = 20;
      }
    const fs::path path = fs::path(dataset()) / "images" / name;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(gs::writePng(path.string(), picture));
    frameMask(name);
    registered.push_back({name, 1});
  }
  colmaptest::writeModel(fs::path(dataset()) / "sparse", {colmaptest::pinholeCamera(1)}, registered);
  EXPECT_EQ(masks(), 6);
  testsupport::resetTools();
  EXPECT_EQ(maskedAt("f00003.png", 25, 50), 1);
  EXPECT_EQ(maskedAt("f00003.png", 55, 5), 0);
}

}  // namespace
}  // namespace vesk
