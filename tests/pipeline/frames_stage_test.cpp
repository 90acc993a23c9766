/*
 * Runs frame preparation through a real Pipeline on media made on the spot, then checks the frames
 * on disk, the saved project, the scan records, the stage status and the log. A test fills
 * project_, calls start, waits in finish and only then reads results, because the run reports back
 * through onFinished. The fixture plants leftovers of an earlier run, so a test can see what new
 * frames clear and what a failed run keeps. The last two tests call the target and grouping
 * functions directly. Clips are made with ffmpeg, which must be on the path.
 */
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
#include "selfcheck/textured_room.h"
#include "files/colmap_binary.h"
#include "tests/support/scanner_capture.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// Creates missing parent folders and fills every channel with 90, a flat grey. The content does
// not matter to the tests, only the size and the name.
void writePhoto(const fs::path& path, int width, int height) {
  fs::create_directories(path.parent_path());
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 3, 90);
  ASSERT_TRUE(gs::writePng(utf8FromPath(path), image));
}

// Makes a moving test pattern of 96 by 64 at 10 frames a second, so seconds * 10 frames. -nostdin
// keeps ffmpeg off the terminal and -y lets it overwrite without asking.
void makeClip(const fs::path& path, double seconds) {
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
      "\"testsrc2=size=96x64:rate=10:duration=" + std::to_string(seconds) +
      "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p \"" + path.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class FramesStage : public ::testing::Test {
 protected:
  // Some tests call this again for each case of a table, so it has to wipe and rebuild everything
  // on disk. Project fields not assigned here, such as inputs and ingest, keep what the test last
  // gave them.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("quillane-frames-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "project");
    project_.name = "yard";
    project_.folder = utf8FromPath(root_ / "project");
    // Stale exclusions, a stale group and stale intrinsics: successful runs must replace them, and
    // failed runs are checked for what they leave.
    project_.excludedFrames = {"f00002.jpg"};
    project_.solveExcludedFrames = std::vector<std::string>{"f00002.jpg", "f00003.jpg"};
    project_.groups = {CameraGroup{.name = "earlier", .kind = "images"}};
    project_.knownIntrinsics = KnownIntrinsics{1, 1, 1, 1, "PINHOLE"};
  }
  void TearDown() override {
    // The pipeline goes first, so that nothing still works in the folder while it is removed.
    pipeline_.reset();
    // With an error code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The photos are named p0.png, p1.png and so on, all 64 by 48. With a count of 0 nothing creates
  // the folder, so the path returned does not exist.
  fs::path photoFolder(const std::string& name, int count) {
    const fs::path folder = root_ / name;
    for (int i = 0; i < count; ++i)
      writePhoto(folder / ("p" + std::to_string(i) + ".png"), 64, 48);
    return folder;
  }

  // Opens the project and starts Prepare frames (alone by default).
  Pipeline& start(Stage last = Stage::Frames) {
    pipeline_ = std::make_unique<Pipeline>(engine_, &log_, &preferences_);
    // Set before run, so that even a run that fails at once is heard. finished_ is stored last: a
    // thread that sees it true also sees the result and the message.
    pipeline_->onFinished = [this](bool success, const std::string& message) {
      success_ = success;
      message_ = message;
      finished_.store(true);
    };
    pipeline_->openProject(project_);
    // Marks the solve as done, so a test can see that new frames set it back to "Not run".
    pipeline_->setStatus(Stage::Sparse, StageState::Done, "an earlier solve", -1.0f);
    EXPECT_TRUE(pipeline_->run(Stage::Frames, last));
    return *pipeline_;
  }
  // Waits for both the callback and the end of isRunning, as the callback may come while the run
  // is still closing down. False means ten minutes passed.
  bool finish() {
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (!finished_.load() || pipeline_->isRunning()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A negative level accepts a line of whatever level; otherwise the level must match exactly.
  bool logged(const std::string& part, int level = -1) {
    for (const LogLine& line : log_.recentLines())
      if (line.text.find(part) != std::string::npos && (level < 0 || line.level == level)) return true;
    return false;
  }
  // Lists regular files directly in the folder, not those in subfolders, and gives an empty list
  // if the folder is missing. Directory order is unspecified, so the names are sorted; a dot file
  // such as .scan.json then comes before the frames.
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
  // Declared after the engine, log and preferences it uses, so it is destroyed before them. The
  // callback's targets below would be destroyed earlier still, which is why TearDown resets the
  // pipeline by hand.
  std::unique_ptr<Pipeline> pipeline_;
  // start does not clear this. A test that starts more than once must store false first, or finish
  // could return on the earlier run's result.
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
  // The planted "an earlier solve" is gone: a solve of the old frames says nothing about new ones.
  EXPECT_EQ(pipeline.status(Stage::Sparse), (StageStatus{StageState::NotRun, "Not run", -1.0f}));
  EXPECT_EQ(framesOnDisk(), (std::vector<std::string>{"f00001.jpg", "f00002.jpg", "f00003.jpg"}));

  const Project saved = loadProject(project_.folder);
  // The project on disk and the one in memory must agree, so the run saved its last change.
  EXPECT_EQ(saved, pipeline.project());
  ASSERT_EQ(saved.groups.size(), 1u);
  const CameraGroup& group = saved.groups[0];
  EXPECT_EQ(group.name, "garden");
  EXPECT_EQ(group.kind, "images");
  EXPECT_EQ(group.images, (std::vector<std::string>{"f00001.jpg", "f00002.jpg", "f00003.jpg"}));
  // Photos are numbered in name order, and the map leads from each new name back to the photo it
  // came from.
  EXPECT_EQ(group.originals, (std::map<std::string, std::string>{
                                 {"f00001.jpg", "p0.png"}, {"f00002.jpg", "p1.png"},
                                 {"f00003.jpg", "p2.png"}}));
  EXPECT_TRUE(group.imageFolder);
  // All photos have one size, so the folder is not split. The grouping test at the end shows this
  // flag true for groups split by size.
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
  // One target for the whole project, which the clips share by their length.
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
    // The tag is the input's position counted from one, so the folders are s01, s02 and s03. Group
    // images carry that folder in their names, while the listing gives bare names, so the tag is
    // put in front before comparing.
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
  // One frame of slack either way, as the extractor may land beside its target: 8 ± 1 here and 13
  // ± 1 for the longer clip.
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
  // The second round adds a photo folder to the same sphere clip, and that alone must take the
  // project's known intrinsics away.
  for (const Case& c : {Case{"360 alone", false}, Case{"360 beside photos", true}}) {
    SCOPED_TRACE(c.name);
    project_.inputs = {{utf8FromPath(root_ / "sphere.mp4"), InputKind::Video360}};
    if (c.withPhotos) project_.inputs.push_back({utf8FromPath(photoFolder("garden", 1)), InputKind::Images});
    finished_.store(false);
    // Cleared so that the message looked for below has to come from this round.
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
      // The group and the project must describe one and the same camera, the group in COLMAP's
      // parameter order.
      EXPECT_EQ(saved.groups[0].cameraParams, saved.knownIntrinsics->colmapParams());
    }
    EXPECT_TRUE(logged("Automatic masks find only what stays still with the camera, not the "
                       "person holding it: "));
    // start builds the new pipeline before the assignment drops the old one, so without this reset
    // two would be alive on one engine.
    pipeline_.reset();
  }
}

TEST_F(FramesStage, AnE57ScanIsCutIntoViewsPlacedByItsRecord) {
  std::vector<double> points;
  std::vector<std::uint8_t> colours;
  makeTestShell(1500, points, colours);
  // A quaternion with w first: the scanner stands unturned.
  const double identity[4] = {1, 0, 0, 0};
  writeTestE57(utf8FromPath(root_ / "site.e57"), points, colours, renderTestPanorama(depth::Mat3{}), 512, 256, identity, 0);
  project_.inputs = {{utf8FromPath(root_ / "site.e57"), InputKind::Scan}};
  project_.ingest.viewResolution = 256;
  // With the poles included, the single panorama gives eight views here, the last of them named
  // vup.
  project_.ingest.includePoles = true;
  project_.training.depthGuidance = true;
  Pipeline& pipeline = start();
  ASSERT_TRUE(finish());
  ASSERT_TRUE(success_) << message_;
  EXPECT_EQ(pipeline.status(Stage::Frames).text, "8 frames");
  EXPECT_TRUE(logged("site.e57: lidar scan with 1 panoramas \xE2\x80\x94 placed by the scan, no camera solve", 0));
  EXPECT_TRUE(logged("Depth guidance on: the scan's own depth guides training", 0));
  EXPECT_TRUE(logged("Only 1 panoramas: a scene trains far better from more. Export the scan with pictures at a "
                     "shorter interval if you can.",
                     2));
  std::vector<std::string> frames = framesOnDisk();
  EXPECT_EQ(frames.front(), ".scan.json");  // the record lies beside the views
  frames.erase(frames.begin());
  // One panorama times eight views. The record was taken out of the list first, since it is no
  // frame.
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
  // Half of the 256 pixel view resolution: the principal point lies in the middle of the view.
  EXPECT_EQ(saved.knownIntrinsics->cx, 128.0);
}

// An FJD capture as it comes off the scanner and the camera: the archive of points and data, and
// the Insta360's two-lens clip copied beside it.
class CaptureFrames : public FramesStage {
 protected:
  void SetUp() override {
    // The base builds root_, so it must run before device_ is placed inside it. Being inside,
    // device_ is also wiped and removed with the rest.
    FramesStage::SetUp();
    device_ = root_ / "device";
    fs::create_directories(device_);
    const std::array<double, 4> level{1, 0, 0, 0};
    // Three level poses at 0, 1 and 2.4 s, moving along x. The log line checked later gives that
    // span in whole seconds, as 2 s.
    data_ = makeTestFjdData(1000.25, 1000, {{0, 0, 0, 0, level}, {1, 1, 0, 0, level}, {2.4, 2, 0, 0, level}},
                            "VID_0001.insv");
  }
  // Packs three coloured points and the given data under the name Walk, and returns the archive's
  // path. The data is a parameter so that a case can pack something incomplete.
  std::string pack(const std::string& data) {
    return testsupport::packTestCapture(utf8FromPath(device_), "Walk",
                                        {{1, 2, 3, 200, 10, 10}, {4, 5, 6, 10, 200, 10}, {7, 8, 9, 10, 10, 200}},
                                        data);
  }
  // Writes the clip under the name that data_ mentions, in the archive's folder. It is separate
  // from pack so that a case can leave the video out.
  void clip() { testsupport::makeDualFisheyeClip(utf8FromPath(device_ / "VID_0001.insv"), 64, 5, 1.0); }

  fs::path device_;
  std::string data_;
};

TEST_F(CaptureFrames, TheVideoBecomesLensFramesTimedInTheScanRecord) {
  const std::string archive = pack(data_);
  clip();
  project_.inputs = {{archive, InputKind::Scan}};
  project_.training.depthGuidance = true;
  Pipeline& pipeline = start();
  ASSERT_TRUE(finish());
  ASSERT_TRUE(success_) << message_;

  // Five frames a lens from a 1 s clip at 5 fps, each with its time in the clip.
  std::vector<std::string> expected;
  std::map<std::string, double> times;
  for (int lens = 0; lens < 2; ++lens) {
    for (int i = 0; i < 5; ++i) {
      const std::string name = "f0000" + std::to_string(i + 1) + "_lens" + std::to_string(lens) + ".jpg";
      expected.push_back(name);
      times[name] = i * 0.2;
    }
  }
  // The names were built lens by lens, but the listing sorts by frame number first, so
  // f00001_lens1 comes before f00002_lens0.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> frames = framesOnDisk();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), ".scan.json");
  frames.erase(frames.begin());
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(pipeline.status(Stage::Frames).text, "10 frames");

  const std::vector<ScanRecord> records = readScanRecords(framesDir(project_.folder));
  ASSERT_EQ(records.size(), 1u);
  const ScanRecord& record = records[0];
  // The archive is unpacked inside the project, so the record's points and data lead there, while
  // the video is used where it lies, in the device folder.
  const std::string unpacked = utf8FromPath(root_ / "project" / "scan");
  EXPECT_EQ(record.source, utf8FromPath(pathFromUtf8(unpacked) / "Walk.las"));
  EXPECT_EQ(record.up, (std::array<double, 3>{0, 0, 1}));
  // Views are for panoramas cut at known poses. A capture's frames are described by their times
  // instead.
  EXPECT_TRUE(record.views.empty());
  ASSERT_TRUE(record.capture);
  EXPECT_EQ(record.capture->data, utf8FromPath(pathFromUtf8(unpacked) / "Walk.fjdata"));
  EXPECT_EQ(record.capture->video, utf8FromPath(device_ / "VID_0001.insv"));
  EXPECT_DOUBLE_EQ(record.capture->frameRate, 5.0);
  ASSERT_EQ(record.capture->times.size(), times.size());
  for (const auto& [name, time] : times) {
    SCOPED_TRACE(name);
    // The count is checked first, so that a missing name fails the test instead of throwing from
    // at.
    ASSERT_EQ(record.capture->times.count(name), 1u);
    EXPECT_NEAR(record.capture->times.at(name), time, 1e-3);
  }
  // The trajectory's own points stay packed.
  EXPECT_FALSE(fs::exists(root_ / "project" / "scan" / "Walk.trajectory.las"));

  EXPECT_TRUE(logged("Walk.las: 3 points. Walk.fjdata: the scanner's trajectory, 3 poses over 2 s (FJD Trion P2, "
                     "Scan1.3.1)",
                     0));
  EXPECT_TRUE(logged("Depth guidance on: the scan's own depth guides training", 0));
  // Unlike the panorama scan, a capture still goes through the camera solve.
  EXPECT_FALSE(logged("placed by the scan, no camera solve"));

  // One camera a lens, each a scan group that the solve places by the trajectory.
  const Project saved = loadProject(project_.folder);
  ASSERT_EQ(saved.groups.size(), 2u);
  for (int lens = 0; lens < 2; ++lens) {
    const CameraGroup& group = saved.groups[static_cast<std::size_t>(lens)];
    EXPECT_EQ(group.name, "Walk.las.tgz, lens " + std::to_string(lens));
    EXPECT_EQ(group.kind, "scan");
    EXPECT_TRUE(group.usesFisheyeMask);
    EXPECT_EQ(group.images.size(), 5u);
  }
  // The lens size is that of the clip made above. Nothing gives the lens's intrinsics in advance,
  // so none are stored.
  EXPECT_EQ(saved.lensSize, 64);
  EXPECT_FALSE(saved.knownIntrinsics);
}

TEST_F(CaptureFrames, WithSeveralInputsTheTimesCarryTheInputsFolder) {
  const std::string archive = pack(data_);
  clip();
  project_.inputs = {{utf8FromPath(photoFolder("garden", 1)), InputKind::Images}, {archive, InputKind::Scan}};
  start();
  ASSERT_TRUE(finish());
  ASSERT_TRUE(success_) << message_;
  // The record stays in the frames folder itself, with the input's tag in its file name, while the
  // frames lie in s02.
  EXPECT_TRUE(fs::is_regular_file(pathFromUtf8(scanRecordPath(framesDir(project_.folder), "s02_"))));
  const std::vector<ScanRecord> records = readScanRecords(framesDir(project_.folder));
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].capture);
  std::vector<std::string> names;
  // A std::map is walked in key order, so the names come out sorted like the listing from disk.
  // The record is not in that subfolder, so nothing has to be taken out.
  for (const auto& [name, time] : records[0].capture->times) names.push_back(name);
  std::vector<std::string> onDisk;
  for (const std::string& file : framesOnDisk("s02")) onDisk.push_back("s02/" + file);
  EXPECT_EQ(names, onDisk);
}

TEST_F(CaptureFrames, APartMissingIsNamedInTheUsersTerms) {
  struct Case {
    const char* name;
    // A function, not a path, because SetUp wipes the folder for each case and the files have to
    // be written after that.
    std::function<std::string()> prepare;  // gives the input's path
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no video beside the archive", [&] { return pack(data_); },
       "VID_0001.insv, the scan's video, is not beside Walk.las.tgz. Copy it from the Insta360 into the same "
       "folder, and choose the folder."},
      {"a data file without its points",
       [&] {
         // The video is there, so the points are the only part missing. The data file is written
         // loose, not packed.
         clip();
         testsupport::writeBytes(utf8FromPath(device_ / "Walk.fjdata"), data_);
         return utf8FromPath(device_ / "Walk.fjdata");
       },
       "Walk.las is missing: the scan's points. They come in the .las.tgz."},
      {"an archive without the data file",
       [&] {
         clip();
         const std::string archive = pack(data_);
         // The files inside are still called Walk, so after the renaming none matches the name
         // Other that the archive now has.
         fs::rename(archive, device_ / "Other.las.tgz");
         return utf8FromPath(device_ / "Other.las.tgz");
       },
       "Other.fjdata is missing: it holds the scanner's trajectory, which the video is placed by. It comes with "
       "the points, in the .las.tgz."},
      {"points alone",
       [&] {
         testsupport::writeBytes(utf8FromPath(device_ / "lone.las"), makeTestLas({{1, 2, 3}}, 2, 3));
         return utf8FromPath(device_ / "lone.las");
       },
       "lone.las holds points only, and a scene trains from pictures. Add the scan's .fjdata and the Insta360 "
       "video filmed on it"},
      {"a data file that never says when its video ran",
       [&] {
         // The data holds a trajectory record but none that tells of a video. No clip is made
         // either, yet the complaint must be about the recording time.
         std::string quiet;
         appendFjdRecord(quiet, 10, std::nullopt, "5\n0 0 0 0 1 0 0 0\n1 0 0 0 1 0 0 0\n");
         return pack(quiet);
       },
       "Walk.fjdata does not say when its video was recorded: was the Insta360 filming with the scan?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty device folder, so files of the case before cannot fill the
    // gap being tested.
    SetUp();
    project_.inputs = {{c.prepare(), InputKind::Scan}};
    finished_.store(false);
    Pipeline& pipeline = start();
    ASSERT_TRUE(finish());
    EXPECT_FALSE(success_);
    // Position 0 means that the message begins with this text; more may follow, such as the rest
    // of a sentence.
    EXPECT_EQ(message_.find(c.message), 0u) << message_;
    EXPECT_EQ(pipeline.status(Stage::Frames).state, StageState::Failed);
    // A failed run must not leave a record that later stages would take for a scan's.
    EXPECT_TRUE(readScanRecords(framesDir(project_.folder)).empty());
    pipeline_.reset();
  }
}

// The whole road of a capture: the scanner walks an arc round a textured room filming it, Prepare
// frames cuts and times the clip, and the camera solve places its frames where the trajectory says.
TEST_F(CaptureFrames, TheSolvedFramesArePlacedWhereTheTrajectoryWas) {
  constexpr int kFrames = 16;
  std::vector<RoomCamera> truth = roomArc(kFrames, 3.0, 1.4);
  const fs::path pictures = root_ / "pictures";
  fs::create_directories(pictures);
  std::vector<TestTrajectorySample> walk;
  for (int k = 0; k < kFrames; ++k) {
    RoomCamera camera = truth[static_cast<std::size_t>(k)];
    // Changes a copy, so truth keeps the centres that the solved cameras are compared with.
    camera.width = camera.height = 256;
    camera.focal = 200;
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.png", k);
    ASSERT_TRUE(gs::writePng(utf8FromPath(pictures / name), renderRoom(camera)));
    // The scanner's pose at the frame's time: the camera's centre and its camera-to-world turn.
    const depth::Quaternion q = depth::quaternionFromRotation(camera.pose.rotation.transposed());
    // The clip below runs at 2 frames a second, so picture k is shown at 0.5 * k seconds. Change
    // one and the other must follow, or the frames would be placed at the wrong poses.
    walk.push_back({0.5 * k, camera.centre.x, camera.centre.y, camera.centre.z, {q.w, q.x, q.y, q.z}});
  }
  const std::string clipPath = utf8FromPath(device_ / "VID_0001.insv");
  // -framerate 2 spaces the pictures half a second apart. The low crf keeps fine texture for the
  // solve to match, and -f mp4 is needed because ffmpeg cannot tell the container from the .insv
  // ending.
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -framerate 2 -i \"" +
                              utf8FromPath(pictures / "p%03d.png") +
                              "\" -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p -f mp4 \"" + clipPath + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The room's walls and its block, as the scanner measured them.
  std::vector<TestLasPoint> points;
  // A grid with 0.1 spacing on the four walls at x and z = ±5, for b from -2.9 up to 3: over
  // 23,000 points.
  for (double a = -4.9; a < 5; a += 0.1)
    for (double b = -2.9; b < 3; b += 0.1) {
      points.push_back({a, b, 5.0, 120, 120, 120});
      points.push_back({a, b, -5.0, 120, 120, 120});
      points.push_back({5.0, b, a, 120, 120, 120});
      points.push_back({-5.0, b, a, 120, 120, 120});
    }
  const std::string archive = testsupport::packTestCapture(utf8FromPath(device_), "Room", points,
                                                           makeTestFjdData(1000, 1000, walk, "VID_0001.insv"));
  project_.inputs = {{archive, InputKind::Scan}};
  // In an equidistant fisheye the radius is focal times angle: 128 px at focal 200 is 0.64 rad
  // from the axis, so 1.28 rad or about 73.3 degrees across.
  project_.ingest.fisheyeFieldOfView = 2 * 128.0 / 200.0 * 180.0 / 3.14159265358979;  // focal 200 px
  project_.sparse.cameraModel = "OPENCV_FISHEYE";
  // The run goes on through the solve, since the placing by trajectory is only seen in its result.
  Pipeline& pipeline = start(Stage::Sparse);
  ASSERT_TRUE(finish());
  ASSERT_TRUE(success_) << message_;
  EXPECT_TRUE(logged("The video's frames are placed by the trajectory as they play", 0));
  EXPECT_EQ(pipeline.status(Stage::Sparse).state, StageState::Done);

  // Every solved frame sits where its camera was.
  const std::vector<model::Image> placed =
      model::readImages(utf8FromPath(fs::path(datasetDir(project_.folder)) / "sparse" / "0" / "images.bin"));
  // The solve may leave out a few of the 16 frames, but enough must remain for the check to mean
  // something.
  ASSERT_GE(placed.size(), 12u);
  for (const model::Image& image : placed) {
    SCOPED_TRACE(image.name);
    // Skips the leading f and reads digits up to the next other character: f00001 gives 1, so
    // index 0. This holds because a single input has no folder tag in front of its names.
    const int k = std::atoi(image.name.c_str() + 1) - 1;
    ASSERT_GE(k, 0);
    ASSERT_LT(k, kFrames);
    const auto& r = image.rotation;
    const auto& t = image.translation;
    const depth::D3& centre = truth[static_cast<std::size_t>(k)].centre;
    // The model stores world-to-camera R, row by row, and t, so the centre is minus R transposed
    // times t. Each line takes one column of R: r[0], r[3], r[6] give x.
    EXPECT_NEAR(-(r[0] * t[0] + r[3] * t[1] + r[6] * t[2]), centre.x, 0.05);
    EXPECT_NEAR(-(r[1] * t[0] + r[4] * t[1] + r[7] * t[2]), centre.y, 0.05);
    EXPECT_NEAR(-(r[2] * t[0] + r[5] * t[1] + r[8] * t[2]), centre.z, 0.05);
  }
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
  // SetUp gives root_ the same value each time within a test, so this path stays right through all
  // the cases.
  const fs::path fifo = root_ / "stream.mp4";
  const std::vector<Case> cases = {
      {"no inputs", [&] { project_.inputs.clear(); }, "The project has no input media.", false},
      {"a folder without photos",
       [&] { project_.inputs = {{utf8FromPath(photoFolder("empty", 0)), InputKind::Images}}; },
       "No images found in ", true},
      {"a file that is no video",
       [&] {
         // The file exists but its ending is not one that can be read. It is refused before the
         // frames folder is touched, so the exclusions stay.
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
    // Puts the planted exclusions back and wipes the folder, so it has to come before prepare,
    // which writes files there.
    SetUp();
    c.prepare();
    // Named like an excluded frame. Whether it is still there afterwards tells if the run emptied
    // the folder.
    writePhoto(pathFromUtf8(framesDir(project_.folder)) / "f00002.jpg", 8, 8);  // an earlier frame
    finished_.store(false);
    Pipeline& pipeline = start();
    if (c.message == "Cancelled") {
      pipeline.cancel();
      // Each open of the pipe by the probe then meets an empty stream, until the run ends.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!finished_.load() && std::chrono::steady_clock::now() < deadline) {
        // O_NONBLOCK makes the open fail at once when nobody is reading, instead of hanging the
        // test. When it succeeds, closing straight away gives the reader an end of file. It is
        // repeated because the pipe may be opened more than once.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_TRUE(finish());
    EXPECT_FALSE(success_);
    EXPECT_NE(message_.find(c.message), std::string::npos) << message_;
    // Cancelling is not a failure: the stage goes back to not run.
    EXPECT_EQ(pipeline.status(Stage::Frames).state,
              c.message == "Cancelled" ? StageState::NotRun : StageState::Failed);
    const Project after = pipeline.project();
    const std::vector<std::string> old = framesOnDisk();
    EXPECT_EQ(std::count(old.begin(), old.end(), "f00002.jpg"), c.framesReplaced ? 0 : 1);
    if (c.framesReplaced) {
      EXPECT_TRUE(after.excludedFrames.empty());
      EXPECT_FALSE(after.solveExcludedFrames);
      // The cleared list has to be on disk too, or opening the project again would bring back
      // exclusions for frames that are gone.
      EXPECT_TRUE(loadProject(project_.folder).excludedFrames.empty());
    } else {
      EXPECT_EQ(after.excludedFrames, project_.excludedFrames);
      EXPECT_EQ(after.solveExcludedFrames, project_.solveExcludedFrames);
    }
    // Groups and intrinsics are kept in all the cases, even where the frames were removed: only a
    // run that finishes replaces them.
    EXPECT_EQ(after.groups, project_.groups);
    EXPECT_EQ(after.knownIntrinsics, project_.knownIntrinsics);
    // Ends this pipeline before the next SetUp deletes the folder it works in.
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
  // The share is target * weight / total: 200 * 30 / 120 = 50. Among several inputs a clip gets at
  // least 8, so 1 of 300 seconds gets 8 instead of 0.07, and the sum can pass the target. A weight
  // of 0 gets 0 without that minimum, and so does an input that stands alone.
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
  // The lenses alternate in this list, so the grouping has to go by the _lens ending and not by
  // position. The folder is replaced by the prefix: /f/f00001_lens0.jpg becomes
  // s02/f00001_lens0.jpg.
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
  // Keyed by full path here. Each group must come out with only its own entries, keyed by the
  // frame names it uses.
  photos.originals = {{"/f/f00001.jpg", "a.jpg"}, {"/f/f00002.jpg", "b.jpg"},
                      {"/f/f00003.jpg", "crop.jpg"}};
  photos.sizeGroups = {{1920, 1440, {"/f/f00001.jpg", "/f/f00002.jpg"}},
                       {1920, 1080, {"/f/f00003.jpg"}}};
  const std::vector<CameraGroup> sizes = cameraGroupsFor({"/media/trip", InputKind::Images}, photos, "");
  ASSERT_EQ(sizes.size(), 2u);
  // The escapes are a middle dot and a multiplication sign in UTF-8. The literal is split because
  // a hex escape would take the digits of 1440 as its own.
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
  // The same result is passed twice below, once as a 360 video and once as a plain one, so only
  // the input's kind can make the difference.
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
