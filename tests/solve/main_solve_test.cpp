// The main solve against a stand-in COLMAP whose mapper writes prepared models, and the frame
// and camera-group helpers it uses.

#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/image_io.h"
#include "solve/solve_groups.h"
#include "tests/solve/solve_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::Args;
using colmaptest::contains;
using colmaptest::frameName;
using colmaptest::pinholeCamera;
using colmaptest::readLines;
using colmaptest::writeFrame;

class MainSolve : public colmaptest::SolveFixture {};

// The refusals are checked in turn on one project: no COLMAP, no frames, too few frames, then all
// frames excluded. The last line proves that none of them got as far as starting a COLMAP command.
TEST_F(MainSolve, RefusesWhatItCannotSolveBeforeCOLMAPRuns) {
  EXPECT_EQ(failure({}),
            "COLMAP was not found. Download it from https://colmap.github.io/install.html and set "
            "its folder in Settings (or put colmap on PATH).");
  EXPECT_EQ(failure(fake_.location()), "There are no frames to solve. Run the Frames stage first.");
  framesAndModel(2);
  EXPECT_EQ(failure(fake_.location()), "COLMAP needs at least 3 images.");
  writeFrame(fs::path(framesDir(project_.folder)) / frameName(3), 8, 6);
  // The frame just written brings the folder to three, so the count alone would now pass.
  // Excluding all three must give the message for no frames, not the one for too few.
  project_.excludedFrames = {frameName(1), frameName(2), frameName(3)};
  EXPECT_EQ(failure(fake_.location()), "There are no frames to solve. Run the Frames stage first.");
  EXPECT_TRUE(fake_.runs().empty());
}

TEST_F(MainSolve, RunsTheStepsAndKeepsTheLargestModel) {
  framesAndModel(12);
  // A second, smaller model of 8 images, so that the choice of the largest has something to
  // reject.
  colmaptest::writeModel(models() / "1", {pinholeCamera(1)}, colmaptest::imagesOnALine(8));
  fs::create_directories(project_.colmapDir() + "/sparse/old");  // an earlier solve's model
  // The callback does nothing, but passing one is needed for the snapshot options checked below to
  // appear.
  const ColmapRunner::Result result = solve([](const gs::colmap::Reconstruction&) {});
  EXPECT_EQ(result.imagesRegistered, 12);
  EXPECT_EQ(result.imagesOffered, 12);
  EXPECT_EQ(result.modelCount, 2);
  EXPECT_EQ(result.summary, "12/12 images registered");
  EXPECT_TRUE(logHas("Registered 12 of 12 images (largest of 2 models)", 1));
  EXPECT_EQ(commands(), (std::vector<std::string>{"feature_extractor", "exhaustive_matcher",
                                                  "mapper", "image_undistorter"}));
  const Args mapper = run("mapper");
  EXPECT_TRUE(contains(mapper, {"--Mapper.ba_global_images_ratio", "1.4",
                                "--Mapper.ba_global_points_ratio", "1.4"}));
  // A twentieth of 12 images is less than one, so the lower limit of 5 applies.
  EXPECT_TRUE(contains(mapper, {"--Mapper.snapshot_path", project_.colmapDir() + "/snapshots",
                                "--Mapper.snapshot_images_freq", "5"}));
  // Undistortion has to read the chosen model: sparse/0 with 12 images, not sparse/1 with 8.
  EXPECT_TRUE(contains(run("image_undistorter"), {"--input_path", project_.colmapDir() + "/sparse/0"}));
  EXPECT_FALSE(fs::exists(project_.colmapDir() + "/snapshots"));
  // Were the old folder still there, its content could be taken for a result of this solve.
  EXPECT_FALSE(fs::exists(project_.colmapDir() + "/sparse/old"));
  EXPECT_TRUE(fs::is_regular_file(datasetDir(project_.folder) + "/sparse/0/images.bin"));
}

// Asks for three things this setup cannot provide, and expects the solve to finish with
// substitutes and one warning for each. The known intrinsics are honoured all the same, because
// the incremental mapper can be told to keep them fixed.
TEST_F(MainSolve, SettingsThatThisCOLMAPCannotFollowFallBack) {
  framesAndModel(4);
  project_.sparse.mapper = MapperKind::Global;
  project_.sparse.matcher = Matcher::VocabTree;
  project_.sparse.solver = SolverKind::Depmap;
  project_.knownIntrinsics = KnownIntrinsics{300, 300, 4, 3, "PINHOLE"};
  solve([](const gs::colmap::Reconstruction&) {});
  const Args mapper = run("mapper");
  // Stops here if the mapper did not run, since the option checks would then say nothing useful.
  ASSERT_FALSE(mapper.empty());
  EXPECT_TRUE(contains(mapper, {"--Mapper.ba_refine_focal_length", "0",
                                "--Mapper.ba_refine_principal_point", "0",
                                "--Mapper.ba_refine_extra_params", "0"}));
  EXPECT_FALSE(run("exhaustive_matcher").empty());
  for (const char* warning :
       {"The vocab-tree matcher needs a vocabulary tree file (Settings); using exhaustive.",
        "The depth model is missing from this build \xE2\x80\x94 solving with COLMAP instead.",
        "This COLMAP has no global mapper (it arrived in COLMAP 4); using the incremental one."}) {
    // The second argument is the log level: 2 goes with warnings in these tests, 0 with plain
    // notes.
    EXPECT_TRUE(logHas(warning, 2)) << warning;
  }
  EXPECT_TRUE(run("view_graph_calibrator").empty());
}

// Each solve lacks one of the two conditions: the first has a callback but the setting is off, the
// second has the setting but no callback.
TEST_F(MainSolve, LiveViewNeedsACallbackAndTheSetting) {
  framesAndModel(4);
  project_.sparse.liveView = false;
  solve([](const gs::colmap::Reconstruction&) {});
  project_.sparse.liveView = true;
  solve();
  int mappers = 0;
  for (const Args& args : fake_.runs()) {
    if (args.front() != "mapper") continue;
    ++mappers;
    EXPECT_FALSE(contains(args, {"--Mapper.snapshot_path"}));
  }
  // Without this count the loop would also pass if the mapper had never run.
  EXPECT_EQ(mappers, 2);
}

TEST_F(MainSolve, NoModelEndsTheSolveWithASentenceAndTheMapperFailureAsAWarning) {
  framesAndModel(4);
  project_.sparse.matcher = Matcher::Sequential;
  fake_.behave("mapper", "echo 'No good initial image pair found.'\nexit 1");
  // Searching backwards from position 0 can only match at the very start, so this tests the
  // beginning of the message and leaves its remaining text open.
  EXPECT_EQ(failure(fake_.location()).rfind("COLMAP could not reconstruct the scene: it found no "
                                            "pair of images that share enough",
                                            0),
            0u);
  EXPECT_TRUE(logHas("Solving cameras failed (COLMAP exit code 1)\nNo good initial image pair found.", 2));
  EXPECT_TRUE(logHas("Loop closure is off \xE2\x80\x94 the vocabulary tree is missing from this "
                     "build. Captures that circle back to the start may not join up.",
                     2));
}

// Three names are excluded, each for a different case: frameName(2) is a video frame and goes,
// scan_1.png belongs to a scan and stays, and gone.png matches no frame. That leaves 3 video
// frames and 1 scan image, 4 offered in all.
TEST_F(MainSolve, ExcludedFramesAreLeftOutUnlessTheyBelongToAScan) {
  framesAndModel(4);
  writeFrame(fs::path(framesDir(project_.folder)) / "scan_1.png", 8, 6);
  CameraGroup video;
  video.name = "clip";
  video.kind = "video";
  for (int i = 1; i <= 4; ++i) video.images.push_back(frameName(i));
  CameraGroup scan;
  scan.name = "scan";
  scan.kind = "scan";
  scan.images = {"scan_1.png"};
  project_.groups = {video, scan};
  project_.excludedFrames = {frameName(2), "scan_1.png", "gone.png"};
  const ColmapRunner::Result result = solve();
  EXPECT_EQ(result.imagesOffered, 4);
  // The count is 1, not 3: only a frame that is really left out is reported.
  EXPECT_TRUE(logHas("1 frame excluded in the Frames view is left out of the solve", 0));
  EXPECT_EQ(readLines(project_.colmapDir() + "/lists/frames.txt"),
            (std::vector<std::string>{frameName(1), frameName(3), frameName(4), "scan_1.png"}));
  EXPECT_TRUE(contains(run("feature_extractor"),
                       {"--image_list_path", project_.colmapDir() + "/lists/frames.txt"}));
}

// Six frames of 8 by 6 and two of 6 by 8 lie in one folder without any camera groups set here.
// Each size must get its own extraction with its own image list, since one camera cannot describe
// two image sizes.
TEST_F(MainSolve, FramesOfTwoSizesAreExtractedAsTwoCameras) {
  for (int i = 1; i <= 6; ++i) writeFrame(fs::path(framesDir(project_.folder)) / frameName(i), 8, 6);
  for (int i = 7; i <= 8; ++i) writeFrame(fs::path(framesDir(project_.folder)) / frameName(i), 6, 8);
  colmaptest::writeModel(models() / "0", {pinholeCamera(1)}, colmaptest::imagesOnALine(8));
  solve();
  std::vector<Args> extractions;
  for (const Args& args : fake_.runs()) {
    if (args.front() == "feature_extractor") extractions.push_back(args);
  }
  ASSERT_EQ(extractions.size(), 2u);
  // List files are numbered from 00, while the log line below counts groups from 1, so group01.txt
  // is group 2 of 2.
  EXPECT_TRUE(contains(extractions[0], {"--image_list_path", project_.colmapDir() + "/lists/group00.txt"}));
  EXPECT_TRUE(contains(extractions[1], {"--image_list_path", project_.colmapDir() + "/lists/group01.txt"}));
  EXPECT_EQ(readLines(project_.colmapDir() + "/lists/group01.txt"),
            (std::vector<std::string>{frameName(7), frameName(8)}));
  // The literal is broken before the 8 because a hex escape takes in every hex digit that follows.
  // Written in one piece, \x97 and 8 would be read as a single escape too large for a char.
  EXPECT_TRUE(logHas("Group 2/2 \xE2\x80\x94 all frames \xC2\xB7 6\xC3\x97" "8 (2 images)", 0));
}

TEST(ImagesUnder, ListsImageFilesBelowTheFolderInByteOrder) {
  colmaptest::ScratchFolder scratch("images-under");
  const fs::path root = scratch.path();
  // Covers an upper-case extension, a file that is not an image, a hidden file, and an image
  // inside a hidden folder. The last three must not be listed.
  for (const char* name : {"b.jpg", "a/c.PNG", "a/notes.txt", ".hidden.jpg", ".cache/d.jpg", "B.png"}) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << "x";
  }
  // A linked frame keeps its own name.
  fs::create_symlink(root / "b.jpg", root / "linked.jpg");
  // In byte order upper-case letters sort before lower-case ones, so B.png comes ahead of a/c.PNG.
  // Names are relative to the root and keep their sub-folder.
  EXPECT_EQ(imagesUnder(root.string()),
            (std::vector<std::string>{"B.png", "a/c.PNG", "b.jpg", "linked.jpg"}));
  EXPECT_EQ(countImagesUnder(root.string()), 4);
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(imagesUnder((root / "missing").string()).empty());
}

// Two groups go in and four come out: photos at 40 by 30 and at 11 by 19, then clip at 40 by 30
// and at 30 by 40. The second size of photos is a lone stray, while that of clip is the common
// size turned on its side, and each case has its own message.
TEST(SplitBySize, OneCameraPerSizeWithStraysAndTurnedFramesNamed) {
  colmaptest::ScratchFolder scratch("split-by-size");
  const fs::path frames = scratch.path();
  CameraGroup photos;
  photos.name = "photos";
  photos.imageFolder = true;
  for (int i = 1; i <= 40; ++i) {
    photos.images.push_back("p" + std::to_string(100 + i) + ".png");
    writeFrame(frames / photos.images.back(), 40, 30);
  }
  photos.images.push_back("shot.png");
  // The message has to name the file as the user knows it, so Screenshot.png is expected there and
  // not shot.png.
  photos.originals["shot.png"] = "Screenshot.png";
  writeFrame(frames / "shot.png", 11, 19);
  photos.images.push_back("broken.png");  // no readable size: stays with the common size
  std::ofstream(frames / "broken.png") << "x";

  CameraGroup video;
  video.name = "clip";
  for (int i = 1; i <= 30; ++i) {
    video.images.push_back("v" + std::to_string(100 + i) + ".png");
    writeFrame(frames / video.images.back(), 40, 30);
  }
  for (int i = 31; i <= 40; ++i) {
    video.images.push_back("v" + std::to_string(100 + i) + ".png");
    writeFrame(frames / video.images.back(), 30, 40);
  }

  const SizeSplit split = splitBySize({photos, video}, frames.string(), true, true);
  EXPECT_TRUE(split.split);
  ASSERT_EQ(split.groups.size(), 4u);
  EXPECT_EQ(split.groups[0].name, "photos \xC2\xB7 40\xC3\x97" "30");
  // The 40 photos of the common size plus broken.png, whose size cannot be read. The message
  // further down still counts 40, as it lists measured sizes only.
  EXPECT_EQ(split.groups[0].images.size(), 41u);
  EXPECT_EQ(split.groups[1].name, "photos \xC2\xB7 11\xC3\x97" "19");
  EXPECT_EQ(split.groups[1].images, std::vector<std::string>{"shot.png"});
  EXPECT_EQ(split.groups[3].images.size(), 10u);
  ASSERT_EQ(split.messages.size(), 2u);
  EXPECT_EQ(split.messages[0].first, 2);
  EXPECT_EQ(split.messages[0].second,
            "The frames in photos come in 2 sizes, so they are solved as 2 cameras, one per size, "
            "each with a lens of its own: 40 at 40\xC3\x97" "30, 1 at 11\xC3\x97" "19. One frame is in a "
            "size of its own, which usually means a stray \xE2\x80\x94 a screenshot, a crop or an "
            "edited copy: Screenshot.png. Worth taking out of the input if so.");
  // Turned frames are reported at level 0, whereas the possible stray above is a warning at level
  // 2.
  EXPECT_EQ(split.messages[1].first, 0);
  EXPECT_EQ(split.messages[1].second,
            "The frames in clip come in 2 sizes, so they are solved as 2 cameras, one per size, "
            "each with a lens of its own: 30 at 40\xC3\x97" "30, 10 at 30\xC3\x97" "40. 10 are the "
            "others' size on its side \xE2\x80\x94 the same camera held the other way up. Run "
            "Prepare frames again to turn them to match, so all share one lens.");

  // Photos that each get a lens of their own, and known lenses, are not split.
  photos.cameraParams.clear();
  CameraGroup known = video;
  known.cameraParams = "300,300,20,15";
  // The photos group still has its two sizes, so it is the false third argument that keeps it
  // whole this time.
  const SizeSplit kept = splitBySize({photos, known}, frames.string(), false, true);
  EXPECT_FALSE(kept.split);
  EXPECT_EQ(kept.groups.size(), 2u);
}

// The two groups stand for photos already sorted by size: 40 in one, a single one in the other.
// The warning uses the original name, IMG_1.HEIC, and not the name of the prepared frame.
TEST(StrayPhotoWarning, NamesFoldersFarSmallerThanTheOthers) {
  CameraGroup big;
  big.imageFolder = true;
  for (int i = 0; i < 40; ++i) big.images.push_back("a" + std::to_string(i) + ".jpg");
  CameraGroup small;
  small.imageFolder = true;
  small.images = {"x.jpg"};
  small.originals["x.jpg"] = "IMG_1.HEIC";
  EXPECT_EQ(strayPhotoWarning({big, small}),
            "One photo is in a size no other photo shares, which usually means a stray \xE2\x80\x94 "
            "a screenshot, a crop or an edited copy: IMG_1.HEIC. Worth taking out of the input if so.");
  // Marked as the camera of a folder, the same single photo no longer counts as a stray.
  small.cameraOfFolder = true;
  EXPECT_EQ(strayPhotoWarning({big, small}), std::nullopt);
  // With one group there is nothing to compare it with, so no warning is due.
  EXPECT_EQ(strayPhotoWarning({big}), std::nullopt);
}

// The cases fit the smallest step that leaves at most 300 video frames: for 1000 frames a step of
// 3 would still leave 334, so 4 is taken and 250 remain. At 300 frames nothing is dropped and the
// message is empty.
TEST(ThinForSpeedmap, KeepsEveryStepthVideoFrame) {
  struct Case { int frames; std::int32_t step, kept; const char* message; };
  for (const Case& c : {Case{1000, 4, 250, "Speedmap: every 4th video frame \xE2\x80\x94 250 images"},
                        Case{600, 2, 300, "Speedmap: every second video frame \xE2\x80\x94 300 images"},
                        Case{900, 3, 300, "Speedmap: every third video frame \xE2\x80\x94 300 images"},
                        Case{300, 1, 300, ""}}) {
    SCOPED_TRACE(c.frames);
    CameraGroup video;
    for (int i = 0; i < c.frames; ++i) video.images.push_back(frameName(i));
    std::vector<CameraGroup> groups = {video};
    const Thinning thinning = thinForSpeedmap(groups, c.frames, {}, Project{});
    EXPECT_EQ(thinning.step, c.step);
    EXPECT_EQ(thinning.imageCount, c.kept);
    EXPECT_EQ(thinning.message, c.message);
    // The groups are thinned in place, so the list passed in must shrink to the reported count.
    EXPECT_EQ(groups[0].images.size(), static_cast<std::size_t>(c.kept));
  }
  // Photos beside the video are all kept; without groups every frame is thinned.
  CameraGroup video, photos;
  for (int i = 0; i < 600; ++i) video.images.push_back(frameName(i));
  photos.imageFolder = true;
  photos.images = {"a.jpg", "b.jpg", "c.jpg"};
  std::vector<CameraGroup> groups = {video, photos};
  // Half of the 600 video frames plus the 3 photos makes 303. The step follows from the video
  // frames alone: 603 images would have needed a step of 3.
  EXPECT_EQ(thinForSpeedmap(groups, 603, {}, Project{}).imageCount, 303);
  std::vector<CameraGroup> none;
  // A step of 2 would leave 301 of the 601 frames, one too many, so the step is 3 and 201 remain.
  // The names are all the same, which shows that frames are counted by position.
  const Thinning all = thinForSpeedmap(none, 601, std::vector<std::string>(601, "f.jpg"), Project{});
  EXPECT_EQ(all.step, 3);
  // The empty list has gained one group that holds the thinned frames, so later steps work from
  // groups either way.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].name, "all frames");
  EXPECT_EQ(all.imageCount, 201);
}

}  // namespace
}  // namespace vesk
