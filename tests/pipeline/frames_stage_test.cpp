#include "pipeline/pipeline.h"

#include "core/log_store.h"
#include "core/preferences.h"
#include "core/project_file.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/image_io.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/camera_groups.h"
#include "pipeline/engine.h"
#include "scan/scan_record.h"
#include "selfcheck/e57_checks.h"
#include "selfcheck/e57_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writePhoto(const fs::path& path, int width, int height) {
  fs::create_directories(path.parent_path());
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 3, 90);
  ASSERT_TRUE(gs::writePng(utf8FromPath(path), image));
}

void makeClip(const fs::path& path, double seconds) {
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
      "\"testsrc2=size=96x64:rate=10:duration=" + std::to_string(seconds) +
      "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p \"" + path.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class FramesStage : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("quillane-frames-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "project");
    project_.name = "yard";
    project_.folder = utf8FromPath(root_ / "project");
    project_.excludedFrames = {"f00002.jpg"};
    project_.solveExcludedFrames = std::vector<std::string>{"f00002.jpg", "f00003.jpg"};
    project_.groups = {CameraGroup{.name = "earlier", .kind = "images"}};
    project_.knownIntrinsics = KnownIntrinsics{1, 1, 1, 1, "PINHOLE"};
  }
  void TearDown() override {
    pipeline_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path photoFolder(const std::string& name, int count) {
    const fs::path folder = root_ / name;
    for (int i = 0; i < count; ++i)
      writePhoto(folder / ("p" + std::to_string(i) + ".png"), 64, 48);
    return folder;
  }

  // Opens the project and starts Prepare frames alone.
  Pipeline& start() {
    pipeline_ = std::make_unique<Pipeline>(engine_, &log_, &preferences_);
    pipeline_->onFinished = [this](bool success, const std::string& message) {
      success_ = success;
      message_ = message;
      finished_.store(true);
    };
    pipeline_->openProject(project_);
    pipeline_->setStatus(Stage::Sparse, StageState::Done, "an earlier solve", -1.0f);
    EXPECT_TRUE(pipeline_->run(Stage::Frames, Stage::Frames));
    return *pipeline_;
  }
  bool finish() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!finished_.load() || pipeline_->isRunning()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool logged(const std::string& part) {
    for (const LogLine& line : log_.recentLines())
      if (line.text.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> framesOnDisk(const std::string& sub = "") {
    std::vector<std::string> names;
    const fs::path folder = pathFromUtf8(framesDir(project_.folder)) / sub;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  Project project_;
  LogStore log_{1000};
  Preferences preferences_;
  Engine engine_{gs::openVulkanContext(), &log_};
  std::unique_ptr<Pipeline> pipeline_;
  std::atomic<bool> finished_{false};
  bool success_ = false;
  std::string message_;
};

TEST_F(FramesStage, AFolderOfPhotosBecomesOneCamera) {
  const fs::path photos = photoFolder("garden", 3);
  project_.inputs = {{utf8FromPath(photos), InputKind::Images}};
  Pipeline& pipeline = start();
  ASSERT_TRUE(finish());
  ASSERT_TRUE(success_) << message_;

  EXPECT_EQ(pipeline.status(Stage::Frames), (StageStatus{StageState::Done, "3 frames", -1.0f}));
  EXPECT_EQ(pipeline.status(Stage::Sparse), (StageStatus{StageState::NotRun, "Not run", -1.0f}));
  EXPECT_EQ(framesOnDisk(), (std::vector<std::string>{"f00001.jpg", "f00002.jpg", "f00003.jpg"}));

  const Project saved = loadProject(project_.folder);
  EXPECT_EQ(saved, pipeline.project());
  ASSERT_EQ(saved.groups.size(), 1u);
  const CameraGroup& group = saved.groups[0];
  EXPECT_EQ(group.name, "garden");
  EXPECT_EQ(group.kind, "images");
  EXPECT_EQ(group.images, (std::vector<std::string>{"f00001.jpg", "f00002.jpg", "f00003.jpg"}));
  EXPECT_EQ(group.originals, (std::map<std::string, std::string>{
                                 {"f00001.jpg", "p0.png"}, {"f00002.jpg", "p1.png"},
                                 {"f00003.jpg", "p2.png"}}));
  EXPECT_TRUE(group.imageFolder);
  EXPECT_FALSE(group.cameraOfFolder);
  EXPECT_FALSE(group.usesFisheyeMask);
  // New frames: the old exclusions and intrinsics no longer apply.
  EXPECT_TRUE(saved.excludedFrames.empty());
  EXPECT_FALSE(saved.solveExcludedFrames);
  EXPECT_FALSE(saved.knownIntrinsics);
  EXPECT_EQ(saved.lensSize, 0);
  EXPECT_TRUE(logged("Preparing frames from " + utf8FromPath(photos)));
}

TEST_F(FramesStage, SeveralInputsShareTheTargetInTaggedFolders) {
  const fs::path photos = photoFolder("garden", 2);
  makeClip(root_ / "short.mp4", 1);
  makeClip(root_ / "long.mp4", 2);
  project_.ingest.targetFrameCount = 20;
  project_.inputs = {{utf8FromPath(photos), InputKind::Images},
                     {utf8FromPath(root_ / "short.mp4"), InputKind::Video},
                     {utf8FromPath(root_ / "long.mp4"), InputKind::Video}};
  Pipeline& pipeline = start();
  ASSERT_TRUE(finish());
  ASSERT_TRUE(success_) << message_;

  const Project saved = pipeline.project();
  ASSERT_EQ(saved.groups.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"garden", "images"}, {"short.mp4", "video"}, {"long.mp4", "video"}};
  std::size_t total = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i].first);
    const CameraGroup& group = saved.groups[i];
    EXPECT_EQ(group.name, names[i].first);
    EXPECT_EQ(group.kind, names[i].second);
    EXPECT_EQ(group.imageFolder, i == 0);
    const std::string tag = "s0" + std::to_string(i + 1);
    ASSERT_FALSE(group.images.empty());
    std::vector<std::string> expected;
    for (const std::string& file : framesOnDisk(tag)) expected.push_back(tag + "/" + file);
    EXPECT_EQ(group.images, expected);
    total += group.images.size();
  }
  EXPECT_TRUE(framesOnDisk().empty());  // nothing straight in the frames folder
  // The 2 s clip gets 13 of 20 frames, the 1 s clip the smallest share, 8, not 7.
  EXPECT_GE(saved.groups[1].images.size(), 7u);
  EXPECT_LE(saved.groups[1].images.size(), 9u);
  EXPECT_GE(saved.groups[2].images.size(), 12u);
  EXPECT_LE(saved.groups[2].images.size(), 14u);
  EXPECT_EQ(pipeline.status(Stage::Frames).text, std::to_string(total) + " frames");
  // The project starts with photos: no clip was judged for blur.
  EXPECT_FALSE(logged("blur threshold"));
  EXPECT_FALSE(logged("blurry frames"));
}

TEST_F(FramesStage, SphereViewsKeepTheirPinholeCameraAndLookForTheRig) {
  makeClip(root_ / "sphere.mp4", 1);
  project_.ingest.targetFrameCount = 2;
  project_.ingest.viewsPerFrame = 3;
  project_.ingest.viewResolution = 64;
  struct Case {
    const char* name;
    bool withPhotos;
  };
  for (const Case& c : {Case{"360 alone", false}, Case{"360 beside photos", true}}) {
    SCOPED_TRACE(c.name);
    project_.inputs = {{utf8FromPath(root_ / "sphere.mp4"), InputKind::Video360}};
    if (c.withPhotos) project_.inputs.push_back({utf8FromPath(photoFolder("garden", 1)), InputKind::Images});
    finished_.store(false);
    log_.clear();
    Pipeline& pipeline = start();
    ASSERT_TRUE(finish());
    ASSERT_TRUE(success_) << message_;
    const Project saved = pipeline.project();
    ASSERT_FALSE(saved.groups.empty());
    EXPECT_EQ(saved.groups[0].kind, "video360");
    EXPECT_EQ(saved.groups[0].cameraModel, "PINHOLE");
    // Known intrinsics only when every input gives them.
    EXPECT_EQ(saved.knownIntrinsics.has_value(), !c.withPhotos);
    if (saved.knownIntrinsics) {
      EXPECT_EQ(saved.groups[0].cameraParams, saved.knownIntrinsics->colmapParams());
    }
    EXPECT_TRUE(logged("Automatic masks find only what stays still with the camera, not the "
                       "person holding it: "));
    pipeline_.reset();
  }
}

TEST_F(FramesStage, AnE57ScanIsCutIntoViewsPlacedByItsRecord) {
  std::vector<double> points;
  std::vector<std::uint8_t> colours;
  makeTestShell(1500, points, colours);
  const double identity[4] = {1, 0, 0, 0};
  writeTestE57(utf8FromPath(root_ / "site.e57"), points, colours, renderTestPanorama(depth::Mat3{}), 512, 256, identity, 0);
  project_.inputs = {{utf8FromPath(root_ / "site.e57"), InputKind::Scan}};
  project_.ingest.viewResolution = 256;
  project_.ingest.includePoles = true;
  Pipeline& pipeline = start();
  ASSERT_TRUE(finish());
  ASSERT_TRUE(success_) << message_;
  EXPECT_EQ(pipeline.status(Stage::Frames).text, "8 frames");
  std::vector<std::string> frames = framesOnDisk();
  EXPECT_EQ(frames.front(), ".scan.json");  // the record lies beside the views
  frames.erase(frames.begin());
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames.front(), "f00001_v00.jpg");
  EXPECT_EQ(frames.back(), "f00001_vup.jpg");
  const std::vector<ScanRecord> records = readScanRecords(framesDir(project_.folder));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].views.size(), 8u);
  const Project saved = loadProject(project_.folder);
  ASSERT_EQ(saved.groups.size(), 1u);
  EXPECT_EQ(saved.groups[0].kind, "scan");
  ASSERT_TRUE(saved.knownIntrinsics);
  EXPECT_EQ(saved.knownIntrinsics->cx, 128.0);
}

// The user's exclusions belong to the frames they were made on: they stay while those frames
// stay, and go when the frames folder is emptied for new ones, whether or not the run finishes.
TEST_F(FramesStage, ExclusionsLastAsLongAsTheirFrames) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;  // the part that must appear; "Cancelled" for a cancelled run
    bool framesReplaced;  // the run got as far as emptying the frames folder
  };
  const fs::path fifo = root_ / "stream.mp4";
  const std::vector<Case> cases = {
      {"no inputs", [&] { project_.inputs.clear(); }, "The project has no input media.", false},
      {"a folder without photos",
       [&] { project_.inputs = {{utf8FromPath(photoFolder("empty", 0)), InputKind::Images}}; },
       "No images found in ", true},
      {"a file that is no video",
       [&] {
         std::ofstream(root_ / "notes.txt") << "text";
         project_.inputs = {{utf8FromPath(root_ / "notes.txt"), InputKind::Video}};
       },
       "notes.txt is not a file Quillane reads.", false},
      {"a scan", [&] { project_.inputs = {{utf8FromPath(root_ / "site.e57"), InputKind::Scan}}; },
       "site.e57 is not an E57 file.", true},
      {"cancelled",
       [&] {
         // The clip's probe waits on the pipe until the test has cancelled.
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         project_.inputs = {{utf8FromPath(photoFolder("garden", 2)), InputKind::Images},
                            {utf8FromPath(fifo), InputKind::Video}};
       },
       "Cancelled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare();
    writePhoto(pathFromUtf8(framesDir(project_.folder)) / "f00002.jpg", 8, 8);  // an earlier frame
    finished_.store(false);
    Pipeline& pipeline = start();
    if (c.message == "Cancelled") {
      pipeline.cancel();
      // Each open of the pipe by the probe then meets an empty stream, until the run ends.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!finished_.load() && std::chrono::steady_clock::now() < deadline) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_TRUE(finish());
    EXPECT_FALSE(success_);
    EXPECT_NE(message_.find(c.message), std::string::npos) << message_;
    EXPECT_EQ(pipeline.status(Stage::Frames).state,
              c.message == "Cancelled" ? StageState::NotRun : StageState::Failed);
    const Project after = pipeline.project();
    const std::vector<std::string> old = framesOnDisk();
    EXPECT_EQ(std::count(old.begin(), old.end(), "f00002.jpg"), c.framesReplaced ? 0 : 1);
    if (c.framesReplaced) {
      EXPECT_TRUE(after.excludedFrames.empty());
      EXPECT_FALSE(after.solveExcludedFrames);
      EXPECT_TRUE(loadProject(project_.folder).excludedFrames.empty());
    } else {
      EXPECT_EQ(after.excludedFrames, project_.excludedFrames);
      EXPECT_EQ(after.solveExcludedFrames, project_.solveExcludedFrames);
    }
    EXPECT_EQ(after.groups, project_.groups);
    EXPECT_EQ(after.knownIntrinsics, project_.knownIntrinsics);
    pipeline_.reset();
  }
}

TEST(FrameTargets, ShareOfTheTargetByClipLength) {
  struct Case {
    double weight, total;
    int target;
    bool several;
    int expected;
  };
  for (const Case& c : {Case{30, 120, 200, true, 50}, Case{90, 120, 200, true, 150},
                        Case{1, 300, 20, true, 8}, Case{299, 300, 20, true, 20},
                        Case{0, 300, 200, true, 0}, Case{30, 30, 200, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.weight) + " of " + std::to_string(c.total));
    EXPECT_EQ(inputFrameTarget(c.weight, c.total, c.target, c.several), c.expected);
  }
}

TEST(CameraGroups, ByLensBySizeOrOneForTheInput) {
  const KnownIntrinsics lens{100, 100, 128, 128, "OPENCV_FISHEYE"};
  const KnownIntrinsics views{700, 700, 700, 700, "PINHOLE"};

  ExtractionResult fisheye;
  fisheye.frames = {"/f/f00001_lens0.jpg", "/f/f00001_lens1.jpg", "/f/f00002_lens0.jpg",
                    "/f/f00002_lens1.jpg"};
  fisheye.lensIntrinsics = lens;
  fisheye.lensSize = 256;
  const std::vector<CameraGroup> lenses =
      cameraGroupsFor({"/media/ride.insv", InputKind::DualFisheye}, fisheye, "s02/");
  ASSERT_EQ(lenses.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lenses[i].name, "ride.insv, lens " + std::to_string(i));
    EXPECT_EQ(lenses[i].kind, "dualfisheye");
    const std::string tag = "_lens" + std::to_string(i) + ".jpg";
    EXPECT_EQ(lenses[i].images, (std::vector<std::string>{"s02/f00001" + tag, "s02/f00002" + tag}));
    EXPECT_EQ(lenses[i].cameraModel, "OPENCV_FISHEYE");
    EXPECT_EQ(lenses[i].cameraParams, lens.colmapParams());
    EXPECT_TRUE(lenses[i].usesFisheyeMask);
  }

  ExtractionResult photos;
  photos.frames = {"/f/f00001.jpg", "/f/f00002.jpg", "/f/f00003.jpg"};
  photos.originals = {{"/f/f00001.jpg", "a.jpg"}, {"/f/f00002.jpg", "b.jpg"},
                      {"/f/f00003.jpg", "crop.jpg"}};
  photos.sizeGroups = {{1920, 1440, {"/f/f00001.jpg", "/f/f00002.jpg"}},
                       {1920, 1080, {"/f/f00003.jpg"}}};
  const std::vector<CameraGroup> sizes = cameraGroupsFor({"/media/trip", InputKind::Images}, photos, "");
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].name, "trip \xC2\xB7 1920\xC3\x97" "1440");
  EXPECT_EQ(sizes[0].images, (std::vector<std::string>{"f00001.jpg", "f00002.jpg"}));
  EXPECT_EQ(sizes[0].originals,
            (std::map<std::string, std::string>{{"f00001.jpg", "a.jpg"}, {"f00002.jpg", "b.jpg"}}));
  EXPECT_EQ(sizes[1].name, "trip \xC2\xB7 1920\xC3\x97" "1080");
  EXPECT_EQ(sizes[1].originals, (std::map<std::string, std::string>{{"f00003.jpg", "crop.jpg"}}));
  for (const CameraGroup& group : sizes) {
    EXPECT_EQ(group.kind, "images");
    EXPECT_TRUE(group.imageFolder);
    EXPECT_TRUE(group.cameraOfFolder);
  }

  ExtractionResult sphere;
  sphere.frames = {"/f/f00001_v00.jpg", "/f/f00001_v01.jpg"};
  sphere.intrinsics = views;
  const std::vector<CameraGroup> pinholes =
      cameraGroupsFor({"/media/walk.mp4", InputKind::Video360}, sphere, "");
  ASSERT_EQ(pinholes.size(), 1u);
  EXPECT_EQ(pinholes[0].name, "walk.mp4");
  EXPECT_EQ(pinholes[0].kind, "video360");
  EXPECT_EQ(pinholes[0].cameraModel, "PINHOLE");
  EXPECT_EQ(pinholes[0].cameraParams, views.colmapParams());
  EXPECT_FALSE(pinholes[0].imageFolder);
  // Intrinsics from an ordinary clip are not a known camera.
  const std::vector<CameraGroup> plain = cameraGroupsFor({"/media/walk.mp4", InputKind::Video}, sphere, "");
  EXPECT_EQ(plain[0].cameraModel, "");
}

}  // namespace
}  // namespace vesk
