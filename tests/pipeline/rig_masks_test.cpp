#include "pipeline/rig_masks.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/image_io.h"
#include "platform/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 8;
constexpr int kHeight = 6;

// A mask with the given pixels left out (non-zero).
std::vector<std::uint8_t> maskWith(std::initializer_list<int> leftOut) {
  std::vector<std::uint8_t> mask(kWidth * kHeight, 0);
  for (int index : leftOut) mask[index] = 1;
  return mask;
}

class RigMasks : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("quillane-masks-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    project_.folder = utf8FromPath(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void writeFrame(const std::string& name) {
    const fs::path path = pathFromUtf8(framesDir(project_.folder)) / name;
    fs::create_directories(path.parent_path());
    gs::RGB8Image image;
    image.width = kWidth;
    image.height = kHeight;
    image.pixels.assign(kWidth * kHeight * 3, 60);
    ASSERT_TRUE(gs::writeJpeg(utf8FromPath(path), image, 90));
  }
  std::string autoMask(const std::string& stem) {
    return autoMasksDir(project_.folder) + "/" + stem + ".png";
  }
  std::string frameMask(const std::string& image) {
    return frameMasksDir(project_.folder) + "/" + image + ".png";
  }
  std::vector<std::string> logTexts() {
    std::vector<std::string> texts;
    for (const LogLine& line : log_.recentLines()) texts.push_back(line.text);
    return texts;
  }

  fs::path root_;
  Project project_;
  LogStore log_{100};
};

TEST(ViewTags, FromTheFrameName) {
  struct Case { const char* name; const char* tag; };
  for (const Case& c : {Case{"f00001_v03.jpg", "v03"}, Case{"f00001_vup.jpg", "vup"},
                        Case{"s01/f00002_lens1.jpg", "lens1"}, Case{"f00001.jpg", ""},
                        Case{"f00001_c.jpg", ""}, Case{"my_v2/f00001.jpg", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(viewTagOf(c.name), c.tag);
  }
}

TEST(MaskSequences, OnePerViewOfEachRigGroup) {
  CameraGroup lenses{.name = "ride.insv", .kind = "dualfisheye",
                     .images = {"f00002_lens1.jpg", "f00001_lens0.jpg", "f00001_lens1.jpg",
                                "f00002_lens0.jpg"},
                     .cameraModel = "OPENCV_FISHEYE"};
  CameraGroup plain{.name = "walk.mp4", .kind = "video", .images = {"f00001.jpg"}};
  CameraGroup sphere{.name = "sphere.mp4", .kind = "video360",
                     .images = {"s02/f00001_v01.jpg", "s02/f00001_v00.jpg"}};
  const std::vector<std::vector<std::string>> sequences =
      maskSequences({lenses, plain, sphere});
  EXPECT_EQ(sequences, (std::vector<std::vector<std::string>>{
                           {"f00001_lens0.jpg", "f00002_lens0.jpg"},
                           {"f00001_lens1.jpg", "f00002_lens1.jpg"},
                           {"s02/f00001_v00.jpg"},
                           {"s02/f00001_v01.jpg"}}));
  EXPECT_TRUE(maskSequences({plain}).empty());
}

TEST(FisheyeMaskDescription, WordsBothSettings) {
  struct Case { double below, margin; const char* text; };
  for (const Case& c :
       {Case{10, 0.05, "features more than 10\xC2\xB0 below the horizon and the outer 5% of each lens"},
        Case{12.7, 0, "features more than 12\xC2\xB0 below the horizon"},
        Case{0, 0.125, "the outer 13% of each lens"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fisheyeMaskDescription(c.below, c.margin), c.text);
  }
}

TEST_F(RigMasks, MaskFilesRoundTripAtAnySize) {
  const std::string path = (root_ / "sub" / "m.png").string();
  const std::vector<std::uint8_t> mask = maskWith({0, 9, 47});
  writeMask(mask, kWidth, kHeight, path);
  EXPECT_EQ(readMask(path, kWidth, kHeight), mask);
  const auto doubled = readMask(path, 2 * kWidth, 2 * kHeight);
  ASSERT_TRUE(doubled);
  EXPECT_EQ((*doubled)[0], 1);
  EXPECT_EQ((*doubled)[2 * kWidth * 2 + 2], 1);  // pixel 9 is (1, 1)
  EXPECT_EQ((*doubled)[2], 0);

  EXPECT_FALSE(readMask((root_ / "missing.png").string(), kWidth, kHeight));
  std::ofstream(root_ / "text.png") << "not a picture";
  EXPECT_FALSE(readMask((root_ / "text.png").string(), kWidth, kHeight));
  fs::create_directories(root_ / "folder.png");
  EXPECT_FALSE(readMask((root_ / "folder.png").string(), kWidth, kHeight));
  try {
    writeMask(mask, kWidth, kHeight, (root_ / "text.png" / "m.png").string());
    FAIL() << "expected a failure";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Could not write the mask " + (root_ / "text.png" / "m.png").string());
  }
}

TEST_F(RigMasks, AutomaticMasksOnlyForRigFootage) {
  struct Case {
    const char* name;
    bool autoMask;
    std::vector<CameraGroup> groups;
    bool attempted;  // the stage looked for what moves with the camera
  };
  const CameraGroup plain{.name = "walk.mp4", .kind = "video", .images = {"f00001.jpg"}};
  const CameraGroup sphere{.name = "sphere.mp4", .kind = "video360", .images = {"f00001_v00.jpg"}};
  for (const Case& c : {Case{"ordinary video", true, {plain}, false},
                        Case{"switched off", false, {sphere}, false},
                        Case{"360 footage", true, {plain, sphere}, true}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    writeMask(maskWith({1}), kWidth, kHeight, autoMask("stale"));
    project_.ingest.autoMask = c.autoMask;
    std::vector<std::string> statuses;
    findAutoMasks(project_, c.groups,
                  {&log_, nullptr, [&](const std::string& text, float) { statuses.push_back(text); }});
    EXPECT_FALSE(fs::exists(pathFromUtf8(autoMasksDir(project_.folder))));
    if (!c.attempted) {
      EXPECT_TRUE(statuses.empty());
      EXPECT_TRUE(logTexts().empty());
      continue;
    }
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "Finding what moves with the camera");
    const std::vector<std::string> texts = logTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(),
              "Automatic masks find only what stays still with the camera, not the person "
              "holding it: The person segmentation model is missing (tools\\depth).");
  }
}

TEST_F(RigMasks, CancelledMaskingEndsTheStage) {
  const std::atomic<bool> cancel{true};
  const CameraGroup sphere{.name = "sphere.mp4", .kind = "video360", .images = {"f00001_v00.jpg"}};
  try {
    findAutoMasks(project_, {sphere}, {&log_, &cancel, {}});
    FAIL() << "expected a failure";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "Cancelled");
  }
}

TEST_F(RigMasks, FrameMasksJoinTheLensMask) {
  const CameraGroup lens{.name = "ride.insv, lens 0", .kind = "dualfisheye",
                         .images = {"s01/f00007_lens0.jpg", "s01/f00008_lens0.jpg",
                                    "s01/missing_lens0.jpg"},
                         .cameraModel = "OPENCV_FISHEYE", .usesFisheyeMask = true};
  const CameraGroup sphere{.name = "sphere.mp4", .kind = "video360",
                           .images = {"s02/f00001_v00.jpg", "s02/f00002_v00.jpg"}};
  const CameraGroup plain{.name = "walk.mp4", .kind = "video", .images = {"s03/f00001.jpg"}};
  project_.groups = {lens, sphere, plain};
  for (const char* name : {"s01/f00007_lens0.jpg", "s01/f00008_lens0.jpg",
                                  "s02/f00001_v00.jpg", "s02/f00002_v00.jpg", "s03/f00001.jpg"})
    writeFrame(name);
  writeMask(maskWith({2}), kWidth, kHeight, autoMask("s01/f00007_lens0"));
  writeMask(maskWith({3}), kWidth, kHeight, autoMask("s02/f00001_v00"));
  writeMask(maskWith({4}), kWidth, kHeight, autoMask("s03/f00001"));
  writeMask(maskWith({0, 47}), kWidth, kHeight, cameraMaskPath(project_.folder));
  writeMask(maskWith({5}), kWidth, kHeight, frameMask("stale.jpg"));

  writeFrameMasks(project_, nullptr);
  struct Expected { std::string image; std::optional<std::vector<std::uint8_t>> mask; };
  for (const Expected& e : {Expected{"s01/f00007_lens0.jpg", maskWith({0, 2, 47})},
                            Expected{"s01/f00008_lens0.jpg", maskWith({0, 47})},
                            Expected{"s01/missing_lens0.jpg", std::nullopt},
                            Expected{"s02/f00001_v00.jpg", maskWith({3})},
                            Expected{"s02/f00002_v00.jpg", maskWith({})},
                            Expected{"s03/f00001.jpg", std::nullopt},
                            Expected{"stale.jpg", std::nullopt}}) {
    SCOPED_TRACE(e.image);
    EXPECT_EQ(readMask(frameMask(e.image), kWidth, kHeight), e.mask);
  }

  // Without automatic masks, or with them switched off, the solve gets no per-frame masks.
  const std::atomic<bool> cancel{true};
  writeFrameMasks(project_, &cancel);
  EXPECT_FALSE(fs::exists(pathFromUtf8(frameMasksDir(project_.folder))));
  project_.ingest.autoMask = false;
  writeFrameMasks(project_, nullptr);
  EXPECT_FALSE(fs::exists(pathFromUtf8(frameMasksDir(project_.folder))));
  project_.ingest.autoMask = true;
  fs::remove_all(pathFromUtf8(autoMasksDir(project_.folder)));
  writeFrameMasks(project_, nullptr);
  EXPECT_FALSE(fs::exists(pathFromUtf8(frameMasksDir(project_.folder))));
}

}  // namespace
}  // namespace vesk
