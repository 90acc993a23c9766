/*
 * Checks the masks that keep a camera rig and its operator out of the solve, from the rules for
 * names and wording up to a whole run on a generated clip. In a mask a non-zero pixel is left out
 * and zero is kept. findAutoMasks() fills one folder with what it finds, and writeFrameMasks()
 * joins those masks with the lens mask into a second folder, one file per image, which the solve's
 * feature extraction reads. The small tests draw masks by hand on 8 by 6 images; the last one
 * needs ffmpeg and the GPU.
 */
#include "pipeline/rig_masks.h"

#include "core/log_store.h"
#include "core/preferences.h"
#include "files/colmap_database.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "tests/support/stand_in_models.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/image_io.h"
#include "platform/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Small enough to name pixels by index: row times 8 plus column, from 0 at the top left to 47 at
// the bottom right.
constexpr int kWidth = 8;
constexpr int kHeight = 6;

// A mask with the given pixels left out (non-zero).
std::vector<std::uint8_t> maskWith(std::initializer_list<int> leftOut) {
  // Starts with everything kept. The indexes are not checked, so they have to lie below 48.
  std::vector<std::uint8_t> mask(kWidth * kHeight, 0);
  for (int index : leftOut) mask[index] = 1;
  return mask;
}

// Gives each test an empty project folder of its own, removed again afterwards, and a log to read
// back. No pipeline is needed at this level.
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
  // Writes a real JPEG of the same size as the test masks. The name may contain a folder such as
  // "s01/", so the parent folder is made first.
  void writeFrame(const std::string& name) {
    const fs::path path = pathFromUtf8(framesDir(project_.folder)) / name;
    fs::create_directories(path.parent_path());
    gs::RGB8Image image;
    image.width = kWidth;
    image.height = kHeight;
    image.pixels.assign(kWidth * kHeight * 3, 60);
    ASSERT_TRUE(gs::writeJpeg(utf8FromPath(path), image, 90));
  }
  // Automatic masks are named after the image without its extension, so s01/f00007_lens0.jpg has
  // s01/f00007_lens0.png.
  std::string autoMask(const std::string& stem) {
    return autoMasksDir(project_.folder) + "/" + stem + ".png";
  }
  // Here the extension stays and ".png" is added after it, as in s01/f00007_lens0.jpg.png, which
  // is the name COLMAP looks for in a mask folder.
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

// The tag is what follows the underscore in the file name, and only known forms count: "_c" gives
// none. A folder called my_v2 gives none either, as the folder part is not looked at.
TEST(ViewTags, FromTheFrameName) {
  struct Case { const char* name; const char* tag; };
  for (const Case& c : {Case{"f00001_v03.jpg", "v03"}, Case{"f00001_vup.jpg", "vup"},
                        Case{"s01/f00002_lens1.jpg", "lens1"}, Case{"f00001.jpg", ""},
                        Case{"f00001_c.jpg", ""}, Case{"my_v2/f00001.jpg", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(viewTagOf(c.name), c.tag);
  }
}

// A sequence holds the images of one view in frame order, so that what stays still in that view
// can be found. The lens group lists its four images out of order and gives two sorted sequences
// of two; the plain video has no rig and gives none.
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

// A setting of zero drops its half of the sentence. The angle is cut to whole degrees, 12.7 to 12,
// while the margin is rounded to whole per cent, 0.125 to 13%.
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
  // The folder "sub" does not exist yet, so writeMask() has to create it.
  writeMask(mask, kWidth, kHeight, path);
  EXPECT_EQ(readMask(path, kWidth, kHeight), mask);
  // Reading at another size scales the mask, and each pixel becomes a block of two by two. Pixel 9
  // at (1, 1) covers (2, 2) in the 16 wide result, while index 2 there comes from pixel 1, which
  // is kept.
  const auto doubled = readMask(path, 2 * kWidth, 2 * kHeight);
  ASSERT_TRUE(doubled);
  EXPECT_EQ((*doubled)[0], 1);
  EXPECT_EQ((*doubled)[2 * kWidth * 2 + 2], 1);  // pixel 9 is (1, 1)
  EXPECT_EQ((*doubled)[2], 0);

  // A missing file, a file that is no picture and a folder all read as no mask, without an
  // exception. Writing is stricter and throws.
  EXPECT_FALSE(readMask((root_ / "missing.png").string(), kWidth, kHeight));
  std::ofstream(root_ / "text.png") << "not a picture";
  EXPECT_FALSE(readMask((root_ / "text.png").string(), kWidth, kHeight));
  fs::create_directories(root_ / "folder.png");
  EXPECT_FALSE(readMask((root_ / "folder.png").string(), kWidth, kHeight));
  try {
    // text.png is an ordinary file, so no folder can be made in its place and the write must fail.
    writeMask(mask, kWidth, kHeight, (root_ / "text.png" / "m.png").string());
    FAIL() << "expected a failure";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Could not write the mask " + (root_ / "text.png" / "m.png").string());
  }
}

// Only groups from a rig are searched, and only with the setting on. In the other cases the stage
// must stay silent, with no status and no log line.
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
    // A leftover from an earlier run. It must be gone in every case, also when no search is made,
    // or the solve would go on using masks that no longer apply.
    writeMask(maskWith({1}), kWidth, kHeight, autoMask("stale"));
    project_.ingest.autoMask = c.autoMask;
    std::vector<std::string> statuses;
    findAutoMasks(project_, c.groups,
                  {&log_, nullptr, [&](const std::string& text, float) { statuses.push_back(text); }});
    // This holds for the 360 case too: none of its frames exist on disk, so the search has nothing
    // to make a mask from.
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
    // The missing person model is reported but does not end the search, which can still look for
    // what stays still.
    EXPECT_EQ(texts.front(),
              "Automatic masks find only what stays still with the camera, not the person "
              "holding it: The person segmentation model is missing (tools/depth).");
  }
}

TEST_F(RigMasks, CancelledMaskingEndsTheStage) {
  // Set before the call, so the search has to notice it by itself and end with an exception that
  // the stage can pass on.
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
  // This group doesn't use the lens mask, so its images must get their automatic mask alone.
  const CameraGroup sphere{.name = "sphere.mp4", .kind = "video360",
                           .images = {"s02/f00001_v00.jpg", "s02/f00002_v00.jpg"}};
  const CameraGroup plain{.name = "walk.mp4", .kind = "video", .images = {"s03/f00001.jpg"}};
  project_.groups = {lens, sphere, plain};
  for (const char* name : {"s01/f00007_lens0.jpg", "s01/f00008_lens0.jpg",
                                  "s02/f00001_v00.jpg", "s02/f00002_v00.jpg", "s03/f00001.jpg"})
    writeFrame(name);
  // Pixels 2, 3 and 4 mark the three automatic masks and pixels 0 and 47 the lens mask, so each
  // result shows which masks went into it.
  writeMask(maskWith({2}), kWidth, kHeight, autoMask("s01/f00007_lens0"));
  writeMask(maskWith({3}), kWidth, kHeight, autoMask("s02/f00001_v00"));
  writeMask(maskWith({4}), kWidth, kHeight, autoMask("s03/f00001"));
  writeMask(maskWith({0, 47}), kWidth, kHeight, cameraMaskPath(project_.folder));
  // Belongs to no image of the project and must be removed when the masks are written anew.
  writeMask(maskWith({5}), kWidth, kHeight, frameMask("stale.jpg"));

  writeFrameMasks(project_, nullptr);
  struct Expected { std::string image; std::optional<std::vector<std::uint8_t>> mask; };
  // The first image gets the union of pixel 2 and pixels 0 and 47, the second only the lens mask.
  // An image of a rig group with no mask of its own still gets a file that keeps everything. A
  // missing image gets no file, and neither does the plain video, although an automatic mask lies
  // ready for it.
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
  // A cancelled call doesn't throw here; it returns and leaves no folder, so the masks written by
  // the first call are gone as well.
  writeFrameMasks(project_, &cancel);
  EXPECT_FALSE(fs::exists(pathFromUtf8(frameMasksDir(project_.folder))));
  project_.ingest.autoMask = false;
  writeFrameMasks(project_, nullptr);
  EXPECT_FALSE(fs::exists(pathFromUtf8(frameMasksDir(project_.folder))));
  project_.ingest.autoMask = true;
  // The setting is on again, but with no automatic masks on disk there is nothing to join, and the
  // lens mask alone does not bring the folder back.
  fs::remove_all(pathFromUtf8(autoMasksDir(project_.folder)));
  writeFrameMasks(project_, nullptr);
  EXPECT_FALSE(fs::exists(pathFromUtf8(frameMasksDir(project_.folder))));
}

// A 360 clip from a stick: grey noise that changes every frame (the scene), a textured dark band
// that never moves at the bottom (the rig), and a red figure that stays in one place of the view
// but never quite still (the person holding it).
class RigClip : public RigMasks {
 protected:
  void SetUp() override {
    RigMasks::SetUp();
    // A pattern of 6 pixel squares with the values 10 and 70. Its corners give the feature
    // extraction something to find, which the masks then have to keep out.
    gs::RGB8Image band{512, 90, std::vector<std::uint8_t>(512 * 90 * 3)};
    for (int y = 0; y < 90; ++y)
      for (int x = 0; x < 512; ++x)
        for (int c = 0; c < 3; ++c) band.pixels[(y * 512 + x) * 3 + c] = ((x / 6 + y / 6) % 2) ? 70 : 10;
    ASSERT_TRUE(gs::writePng(utf8FromPath(root_ / "band.png"), band));
    // The picture is 512 by 256, the 2:1 shape of a full sphere, with 24 frames in 2.4 seconds.
    // The band is 90 high and starts at row 166, so it ends at the bottom edge. The red figure
    // covers rows 120 to 163, just above it, and its left edge steps through 246, 250 and 254,
    // near the middle of the picture.
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "\"color=c=gray:s=512x256:r=10:d=2.4,noise=alls=90:allf=t+u,format=gray,format=yuv420p\" "
        "-loop 1 -i \"" + (root_ / "band.png").string() + "\" "
        "-f lavfi -i \"color=c=red:s=20x44:r=10:d=2.4\" -filter_complex "
        "\"[0][1]overlay=x=0:y=166:shortest=1[b];[b][2]overlay=x='246+4*mod(n\\,3)':y=120:eval=frame\" "
        "-c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p \"" + (root_ / "stick.mp4").string() + "\"";
    // Stops the test here, with the command in the message, if ffmpeg is missing or cannot encode
    // the clip.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    testsupport::useStandInTools(utf8FromPath(root_ / "tools"), {false, true});
  }
  void TearDown() override {
    testsupport::resetTools();
    RigMasks::TearDown();
  }
  // Runs the given stages with a new pipeline and the real stage bodies, and polls until the
  // callback has come and the run has ended.
  void runStages(Stage first, Stage last) {
    pipeline_ = std::make_unique<Pipeline>(engine_, &log_, &preferences_);
    std::atomic<bool> finished{false};
    pipeline_->onFinished = [&](bool, const std::string&) { finished.store(true); };
    pipeline_->openProject(project_);
    ASSERT_TRUE(pipeline_->run(first, last));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(900);  // a bound on a hang, not a speed test
    while (!finished.load() || pipeline_->isRunning()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Takes back what the stages wrote into the project, such as the image groups, so that the
    // test can read them and the next call goes on from there.
    project_ = pipeline_->project();
  }

  Preferences preferences_;
  Engine engine_{gs::openVulkanContext(), &log_};
  std::unique_ptr<Pipeline> pipeline_;
};

TEST_F(RigClip, TheRigAndItsOperatorAreMaskedAndTheirFeaturesGone) {
  project_.inputs = {{utf8FromPath(root_ / "stick.mp4"), InputKind::Video360}};
  project_.ingest.targetFrameCount = 12;
  project_.ingest.blurRejection = false;
  project_.ingest.viewsPerFrame = 4;
  project_.ingest.viewResolution = 160;
  runStages(Stage::Frames, Stage::Frames);
  ASSERT_EQ(pipeline_->status(Stage::Frames).state, StageState::Done)
      << pipeline_->status(Stage::Frames).text;
  ASSERT_FALSE(project_.groups.empty());
  // This line would mean that the person model was not found and the operator was never looked
  // for.
  for (const std::string& text : logTexts())
    EXPECT_EQ(text.find("Automatic masks find only"), std::string::npos) << text;

  // The view that faces the figure: its lower part (the band) and the figure are masked, the
  // scene above is kept.
  std::string front;
  for (const std::string& image : project_.groups[0].images) {
    int width = 0;
    int height = 0;
    ASSERT_TRUE(gs::imageSize(framesDir(project_.folder) + "/" + image, width, height));
    const auto mask = readMask(autoMask(stripExtension(image)), width, height);
    ASSERT_TRUE(mask.has_value()) << image;
    // Three places are probed in each view: near the bottom, where the band must be masked; high
    // in the middle, where the scene must be kept; and just below the centre, where only a view
    // that faces the figure has to be masked. For a view of 160 by 160 these are rows 157, 20 and
    // 85.
    EXPECT_TRUE((*mask)[static_cast<std::size_t>(height - 3) * width + width / 3]) << image;
    EXPECT_FALSE((*mask)[static_cast<std::size_t>(height / 8) * width + width / 2]) << image;
    if ((*mask)[static_cast<std::size_t>(height / 2 + 5) * width + width / 2]) front = image;
  }
  EXPECT_FALSE(front.empty()) << "the figure's place is masked in the view that faces it";

  // The solve's feature extraction reads the masks: no feature is left on masked pixels.
  runStages(Stage::Sparse, Stage::Sparse);
  const std::string database = utf8FromPath(root_ / "colmap" / "database.db");
  // The database is what the test needs from this stage. If it is missing, the status text tells
  // why.
  ASSERT_TRUE(fs::is_regular_file(database)) << pipeline_->status(Stage::Sparse).text;
  ColmapDatabase db(database);
  std::size_t features = 0;
  for (const ColmapDatabase::Image& image : db.images()) {
    int width = 0;
    int height = 0;
    ASSERT_TRUE(gs::imageSize(framesDir(project_.folder) + "/" + image.name, width, height));
    const auto mask = readMask(frameMask(image.name), width, height);
    ASSERT_TRUE(mask.has_value()) << image.name;
    for (const depth::D2& point : db.keypoints(image.id)) {
      ++features;
      // Keypoints have fractional positions, which are cut down to the pixel they lie in. The
      // clamp keeps a point on the far edge inside the mask: an x of 160.0 in a view 160 wide is
      // looked up at 159.
      const int x = std::clamp(static_cast<int>(point.x), 0, width - 1);
      const int y = std::clamp(static_cast<int>(point.y), 0, height - 1);
      EXPECT_FALSE((*mask)[static_cast<std::size_t>(y) * width + x]) << image.name << " " << x << "," << y;
    }
  }
  // Without this the loop above would also pass if masks had covered everything or no feature had
  // been found at all.
  EXPECT_GT(features, 100u);
}

}  // namespace
}  // namespace vesk
