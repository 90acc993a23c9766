// The camera solve's entry: the road each kind of project takes, and a whole solve by the real
// COLMAP of a textured scene rendered from known cameras.

#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/geometry_kit.h"
#include "files/colmap_model.h"
#include "files/image_io.h"
#include "gs/gpu/vulkan_context.h"
#include "selfcheck/textured_room.h"
#include "tests/solve/fake_colmap.h"
#include "tests/solve/model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::FakeColmap;
using depth::D3;

D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 operator*(double s, D3 a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double distance(D3 a, D3 b) { return std::sqrt(dot(a - b, a - b)); }

// The angle of a rotation from its trace, which is 1 + 2 cos(angle): a trace of 3 gives 0 degrees,
// a trace of 1 gives 90. Rounding can push the cosine just past 1, where acos would return NaN,
// hence the clamp.
double angleDegrees(const depth::Mat3& r) {
  const double trace = r.rows[0].x + r.rows[1].y + r.rows[2].z;
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

// Gives each test its own project folder with an empty frames folder, a log and a cancel flag.
// GoogleTest builds a new fixture for each test, so settings and log lines don't carry over;
// within one test, several runs share them.
class CameraSolve : public ::testing::Test {
 protected:
  CameraSolve() {
    project_.folder = (scratch_.path() / "project").string();
    fs::create_directories(framesDir(project_.folder));
  }
  // Matches a whole line exactly. Lines whose text varies are searched by their beginning in the
  // tests themselves.
  bool logHas(const std::string& text) const {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text == text) return true;
    }
    return false;
  }

  // Declared first, so it is destroyed last, after the members that go with the project inside it.
  colmaptest::ScratchFolder scratch_{"camera-solve"};
  Project project_;
  LogStore log_{50000};  // COLMAP alone writes thousands of lines; the early ones are checked
  // Runners get its address, so it has to outlive them. It starts false and no test sets it.
  std::atomic<bool> cancel_{false};
};

// A project with scan images but no recorded placement must be refused with a readable sentence,
// whether the scan is alone or mixed with video. The message is compared word for word, so a
// change of wording has to be made here too.
TEST_F(CameraSolve, ScanRoadsWithoutTheirPartsFailWithASentence) {
  FakeColmap fake;
  CameraGroup scan;
  scan.kind = "scan";
  scan.images = {"scan_0.jpg"};
  CameraGroup video;
  video.kind = "video";
  video.images = {"f00001.jpg"};
  struct Case { std::vector<CameraGroup> groups; const char* failure; };
  for (const Case& c :
       {Case{{scan}, "The scan's views have no placement on record. Run Prepare frames again."},
        Case{{scan, video}, "The scan's views have no placement on record. Run Prepare frames again."}}) {
    SCOPED_TRACE(c.failure);
    project_.groups = c.groups;
    ColmapRunner runner(fake.location(), &log_, &cancel_, nullptr);
    try {
      runner.run(project_, {}, {});
      // Reached only if run() returns normally. It records a failure without throwing, so the
      // handler below doesn't see it.
      ADD_FAILURE() << "a scan road must not succeed";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), c.failure);
    }
  }
  // The refusal has to come before any COLMAP process is started, not after a failed one.
  EXPECT_TRUE(fake.runs().empty());
}

// Speedmap runs in a folder of its own with lowered settings, and makes its dataset by links.
TEST_F(CameraSolve, SpeedmapSolvesQuicklyInItsOwnFolder) {
  FakeColmap fake;
  // The model the fake mapper will hand out: four images that share one pinhole camera, to go with
  // the four frames written below.
  colmaptest::writeModel(scratch_.path() / "model", {colmaptest::pinholeCamera(1)},
                         colmaptest::imagesOnALine(4));
  // The fake mapper is a shell script that copies the prepared model to "$out/0", as COLMAP
  // numbers its models from 0. kPathArguments has to come before the lines that use $out.
  fake.behave("mapper", std::string(colmaptest::kPathArguments) + "\nmkdir -p \"$out/0\"\ncp '" +
                            (scratch_.path() / "model").string() + "'/* \"$out/0/\"");
  for (int i = 1; i <= 4; ++i) {
    // Each frame is a single digit of text, not a real PNG. The test is about paths, arguments and
    // links, not pixels.
    std::ofstream(framesDir(project_.folder) + "/f0000" + std::to_string(i) + ".png") << i;
  }
  project_.sparse.solver = SolverKind::Speedmap;
  project_.sparse.matcher = Matcher::Exhaustive;
  // With GPU matching off and no context passed, matching is a COLMAP call and is counted among
  // the three runs below.
  project_.sparse.gpuMatching = false;
  struct Case { int maxImageSize, usedSize, overlap, usedOverlap; };
  // Speedmap lowers a large image size but doesn't raise a small one: 2400 becomes 1000, while 800
  // stays 800.
  for (const Case& c : {Case{2400, 1000, 15, 10}, Case{800, 800, 4, 4}}) {
    SCOPED_TRACE(c.maxImageSize);
    project_.sparse.maxImageSize = c.maxImageSize;
    project_.sparse.sequentialOverlap = c.overlap;
    // The fake's list of runs keeps growing over both cases, so each case looks only at what was
    // added after this point.
    const std::size_t before = fake.runs().size();
    ColmapRunner runner(fake.location(), &log_, &cancel_, nullptr);
    const ColmapRunner::Result result = runner.run(project_, {}, {});
    ASSERT_TRUE(result.speedmap);
    EXPECT_TRUE(result.speedmap->datasetMade);
    EXPECT_EQ(result.speedmap->placed, 4);
    // Only the beginning is compared; C2 B7 is the middle dot in UTF-8.
    EXPECT_EQ(result.summary.rfind("Speedmap \xC2\xB7 4/", 0), 0u) << result.summary;

    const auto runs = fake.runs();
    ASSERT_EQ(runs.size() - before, 3u);  // extraction, matching, mapping: no undistortion
    const auto& extraction = runs[before];
    // A flag's value is the argument after it, so the flag is found first and the next entry read.
    // The ASSERT keeps a missing flag from being read past the end.
    const auto size = std::find(extraction.begin(), extraction.end(), "--SiftExtraction.max_image_size");
    ASSERT_NE(size, extraction.end());
    EXPECT_EQ(*(size + 1), std::to_string(c.usedSize));
    const auto database = std::find(extraction.begin(), extraction.end(), "--database_path");
    ASSERT_NE(database, extraction.end());
    EXPECT_EQ(*(database + 1), speedmapDir(project_.folder) + "/database.db");
    EXPECT_EQ(runs[before + 2].front(), "mapper");  // COLMAP 3.8 has no global mapper
    EXPECT_TRUE(fs::is_regular_file(datasetDir(project_.folder) + "/sparse/0/images.bin"));
    // Two links mean the frame and its dataset entry are one file; a copy would give 1. The second
    // case runs on the same folder and must still count 2, so the earlier link is replaced rather
    // than added to.
    EXPECT_EQ(fs::hard_link_count(datasetDir(project_.folder) + "/images/f00002.png"), 2u);
    EXPECT_TRUE(fs::exists(speedmapTxtPath(project_.folder)));
  }
  EXPECT_TRUE(logHas("This COLMAP has no global mapper (it arrived in COLMAP 4); using the "
                     "incremental one."));
  // The ordinary solve's database must not appear, since Speedmap works in its own folder.
  EXPECT_FALSE(fs::exists(project_.folder + "/colmap/database.db"));
}

// The real COLMAP solves a rendered scene: every image registers, and the cameras match the
// truth up to a similarity.
TEST_F(CameraSolve, SolvesARenderedSceneWithTheRealCOLMAP) {
  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "colmap is not installed";
  constexpr int kViews = 15;
  const double radius = 3.0, span = 70.0 * M_PI / 180.0;
  const std::vector<RoomCamera> truth = roomArc(kViews, radius, span);
  std::vector<std::string> names;
  // names[i] and truth[i] belong together; the solved images are later matched to their true
  // cameras through this list.
  for (int i = 0; i < kViews; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.png", i + 1);
    names.push_back(name);
    ASSERT_TRUE(gs::writePng(framesDir(project_.folder) + "/" + name, renderRoom(truth[i])));
  }
  // A frame excluded in the Frames view stays out of the solve.
  ASSERT_TRUE(gs::writePng(framesDir(project_.folder) + "/f00099.png", renderRoom(truth[0])));
  // The extra frame is a real picture from the first camera, so it could register if it were
  // offered. The solve would then count 16 images instead of 15, and its name would not be found
  // in names.
  project_.excludedFrames = {"f00099.png"};
  project_.sparse.matcher = Matcher::Exhaustive;
  // Set to the rendered width, so extraction has no reason to shrink the images.
  project_.sparse.maxImageSize = truth[0].width;
  project_.sparse.maxFeatures = 2000;
  project_.sparse.liveView = true;
  // The lens is calibrated, as a user may say: COLMAP's threads then cannot trade a slightly
  // wrong focal length for turned cameras from one run to the next.
  project_.knownIntrinsics = KnownIntrinsics{truth[0].focal, truth[0].focal, truth[0].width / 2.0,
                                             truth[0].height / 2.0, "PINHOLE"};

  // The pipeline's road: the process's GPU for matching, with COLMAP's matcher to fall back on.
  gs::VulkanContext* gpu = nullptr;
  // A machine without a usable Vulkan device skips the test instead of failing it, as one without
  // COLMAP does.
  try {
    gpu = &gs::openVulkanContext();
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no Vulkan device: " << error.what();
  }
  project_.sparse.gpuMatching = true;
  const std::string executable = findOnPath("colmap");
  ColmapRunner runner({executable, {}, "PATH"}, &log_, &cancel_, gpu);
  // Atomic, so the count is right whichever thread the callback runs on.
  std::atomic<int> emptyModels{0};
  const ColmapRunner::Result result =
      runner.run(project_, {}, [&](const gs::colmap::Reconstruction& model) {
        // Counted here and checked after the run, so one empty live model is enough to fail the
        // test.
        if (model.images.empty()) ++emptyModels;
      });
  EXPECT_EQ(result.imagesOffered, kViews);
  EXPECT_EQ(result.imagesRegistered, kViews);
  EXPECT_EQ(result.summary, std::to_string(kViews) + "/" + std::to_string(kViews) +
                                " images registered");
  EXPECT_TRUE(logHas("1 frame excluded in the Frames view is left out of the solve"));
  // Matched on the GPU, with no fall-back to COLMAP's matcher.
  bool gpuMatched = false, fellBack = false;
  // Only the beginnings are fixed text. The two flags are kept apart because a GPU matching line
  // alone would not rule out a later fall-back.
  for (const LogLine& line : log_.recentLines()) {
    gpuMatched = gpuMatched || line.text.rfind("GPU matching: ", 0) == 0;
    fellBack = fellBack || line.text.rfind("GPU matching was not possible", 0) == 0;
  }
  EXPECT_TRUE(gpuMatched);
  EXPECT_FALSE(fellBack);
  EXPECT_EQ(emptyModels.load(), 0);
  // The live view's snapshots are working files and must be gone once the solve has finished.
  EXPECT_FALSE(fs::exists(project_.folder + "/colmap/snapshots"));

  const gs::colmap::Reconstruction solved =
      gs::colmap::readReconstruction(gs::colmap::findModel(datasetDir(project_.folder)), false);
  ASSERT_EQ(solved.images.size(), static_cast<std::size_t>(kViews));
  // The three lists run parallel to solved.images, whose order need not be that of names; each
  // image is therefore looked up by name.
  std::vector<D3> estimated, actual;
  std::vector<depth::Mat3> rotations;
  for (const gs::colmap::Image& image : solved.images) {
    const auto at = std::find(names.begin(), names.end(), image.name);
    ASSERT_NE(at, names.end()) << image.name;
    // COLMAP stores the transform from world to camera, so its translation isn't the camera's
    // position; centre() works that out from both parts.
    depth::Pose pose;
    pose.rotation = depth::rotationFromQuaternion({image.qw, image.qx, image.qy, image.qz});
    pose.translation = {image.tx, image.ty, image.tz};
    estimated.push_back(pose.centre());
    rotations.push_back(pose.rotation);
    actual.push_back(truth[static_cast<std::size_t>(at - names.begin())].centre);
  }
  // A solve from images alone has its own origin, orientation and scale, so the centres can't be
  // compared directly. The best similarity from solved to true centres is taken first, and what
  // remains is the error.
  const std::optional<depth::Similarity> fit = depth::fitSimilarity(estimated, actual);
  ASSERT_TRUE(fit);
  // The length of the arc, about 3 * 1.222 = 3.67, gives the error a scale: the 1% allowed below
  // is about 0.037 in the room's units.
  const double path = radius * span;
  for (std::size_t i = 0; i < estimated.size(); ++i) {
    SCOPED_TRACE(solved.images[i].name);
    // Scale and rotation come first, then the translation, the order that takes a solved centre
    // into the true frame.
    const D3 placed = fit->scale * fit->rotation.apply(estimated[i]) + fit->translation;
    EXPECT_LT(distance(placed, actual[i]), 0.01 * path);
    const auto index = static_cast<std::size_t>(
        std::find(names.begin(), names.end(), solved.images[i].name) - names.begin());
    // The solved rotation, taken into the true frame, against the true one.
    const depth::Mat3 solvedInTruth = rotations[i].compose(fit->rotation.transposed());
    // The inverse of the true rotation times the solved one is the identity when they agree, so
    // its angle is the error. The fit's scale and translation play no part, as they don't turn a
    // camera.
    const depth::Mat3 diff = truth[index].pose.rotation.transposed().compose(solvedInTruth);
    EXPECT_LT(angleDegrees(diff), 0.5);
  }
}

}  // namespace
}  // namespace vesk
