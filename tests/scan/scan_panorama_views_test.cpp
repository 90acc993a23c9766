/*
 * Builds small E57 scans with panoramas in a temporary folder and runs them through the step that
 * cuts each panorama into flat views. The main case follows the whole path: the cut fills a scan
 * record, the record is written beside the frames, and placement reads it back to make a dataset
 * that COLMAP can convert. Other cases check the pose arithmetic, the messages for scans that
 * can't be used, the limits on padding a partial panorama, and the memory this takes.
 */
#include "scan/scan_panorama_views.h"

#include "core/ingest_error.h"
#include "core/project.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/image_io.h"
#include "scan/scan_placement.h"
#include "scan/scan_record.h"
#include "selfcheck/e57_checks.h"
#include "selfcheck/e57_writer.h"
#include "tests/support/colmap_cli.h"
#include "tests/support/hostile.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Mat3 stores rows, so a column has to be gathered from all three. For a camera-to-world rotation,
// columns 0, 1 and 2 are the camera's right, down and forward directions in the world.
depth::D3 column(const depth::Mat3& m, int c) {
  const auto at = [&](const depth::D3& r) { return c == 0 ? r.x : c == 1 ? r.y : r.z; };
  return {at(m.rows[0]), at(m.rows[1]), at(m.rows[2])};
}

// The panorama is turned by 1 radian about the vertical, yet yaw 0 must still look along the
// world's +x. View directions therefore hang on the up vector and the world's axes, not on the
// heading at which the scanner stood.
TEST(PanoramaViewPose, ViewsLookTheSameWayInEveryPanorama) {
  E57File::Pose turned;
  const depth::Quaternion q = depth::quaternionFromRotation(depth::rotationFromAxisAngle({0, 0, 1}, 1.0));
  // A turn about z has no x or y part in its quaternion, so w and z carry all of it.
  turned.w = q.w, turned.z = q.z;
  turned.tx = 2;
  const PanoramaViewCamera v00 = panoramaViewPose(turned, 0, 0, {0, 0, 1});
  // The pose holds a world-to-camera rotation; its transpose turns camera axes into world
  // directions.
  const depth::Mat3 toWorld = v00.rotation.transposed();
  const depth::D3 right = column(toWorld, 0), down = column(toWorld, 1), forward = column(toWorld, 2);
  EXPECT_NEAR(forward.x, 1, 1e-12);
  EXPECT_NEAR(right.y, -1, 1e-12);
  EXPECT_NEAR(down.z, -1, 1e-12);
  // The camera sits at the panorama's centre c = (2, 0, 0): t = -R c, and R's last row is forward.
  EXPECT_NEAR(v00.translation.z, -2, 1e-12);
  EXPECT_NEAR(v00.translation.x, 0, 1e-12);
  // Pitch 90 looks straight along up, where a heading alone no longer defines the view.
  const PanoramaViewCamera up = panoramaViewPose(turned, 0, 90, {0, 0, 1});
  EXPECT_NEAR(column(up.rotation.transposed(), 2).z, 1, 1e-12);
  const PanoramaViewCamera quarter = panoramaViewPose(turned, 90, 0, {0, 0, 1});
  EXPECT_NEAR(column(quarter.rotation.transposed(), 2).y, -1, 1e-12);  // positive yaw turns clockwise from above
}

// Supplies the synthetic scan and the view settings that the tests share. The scan's points and
// its pictures are coloured by direction, so a wrong heading shows up as a wrong grey.
class ScanPanoramaViewsTest : public testsupport::TempFolderTest {
 protected:
  // Three panoramas of a coloured shell of points, every picture stored 60 degrees off its pose.
  std::string writeScan(const std::string& name, bool pictures = true,
                        const std::string& size = "<imageWidth>512</imageWidth><imageHeight>256</imageHeight>") {
    // A fixed seed gives the same points on each run.
    std::mt19937 random(4);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<std::vector<std::uint8_t>> streams(6);
    std::vector<double> xs, ys, zs;
    std::size_t n = 0;
    while (n < 20000) {
      const double x = uniform(random), y = uniform(random), z = uniform(random);
      const double r = std::sqrt(x * x + y * y + z * z);
      // Dropping samples outside the unit ball keeps directions evenly spread, where a cube would
      // favour its corners. Dropping those near the centre avoids dividing by a tiny r. What is
      // left is pushed out to a radius of 5.
      if (r < 0.2 || r > 1) continue;
      xs.push_back(5 * x / r), ys.push_back(5 * y / r), zs.push_back(5 * z / r);
      const std::uint8_t g = testPanoramaGrey(x / r, y / r, z / r);
      for (int k = 3; k < 6; ++k) streams[k].push_back(g);
      ++n;
    }
    // The streams must stand in the prototype's order: x, y, z as doubles, then red, green and
    // blue as bytes.
    streams[0] = doubleBytes(xs), streams[1] = doubleBytes(ys), streams[2] = doubleBytes(zs);
    E57Writer writer;
    const std::uint64_t section = writer.appendPoints(streams);
    // The picture is turned by 60 degrees while the poses below carry a translation alone, so the
    // file itself says nothing of the error.
    const std::vector<std::uint8_t> jpeg = renderTestPanorama(depth::rotationFromAxisAngle({0, 0, 1}, M_PI / 3));
    std::string images;
    // With pictures off the loop never runs and images2D stays empty. Otherwise the panoramas
    // stand 0.1 apart along x, each with its own copy of the JPEG.
    for (int i = 0; pictures && i < 3; ++i) {
      const std::uint64_t blob = writer.appendBlob(jpeg);
      images += "<vectorChild><name>pano " + std::to_string(i + 1) + "</name><pose><translation><x>" +
                std::to_string(0.1 * i) + "</x></translation></pose><sphericalRepresentation><jpegImage fileOffset=\"" +
                std::to_string(blob) + "\" length=\"" + std::to_string(jpeg.size()) +
                "\"/>" + size + "</sphericalRepresentation></vectorChild>";
    }
    const std::string prototype =
        "<cartesianX type=\"Float\"/><cartesianY type=\"Float\"/><cartesianZ type=\"Float\"/><colorRed type=\"Integer\" "
        "minimum=\"0\" maximum=\"255\"/><colorGreen type=\"Integer\" minimum=\"0\" maximum=\"255\"/><colorBlue "
        "type=\"Integer\" minimum=\"0\" maximum=\"255\"/>";
    // The XML names the offsets of the points and pictures, so those sections must be appended
    // before finish is called. The recordCount must equal the number of points made by the loop
    // above.
    writeFileBytes(path(name), writer.finish("<e57Root><data3D><vectorChild><points type=\"CompressedVector\" fileOffset=\"" +
                                             std::to_string(section) + "\" recordCount=\"20000\"><prototype>" + prototype +
                                             "</prototype></points></vectorChild></data3D><images2D>" + images +
                                             "</images2D></e57Root>"));
    return path(name);
  }
  ScanViewSettings settings() const {
    ScanViewSettings s;
    // Yaws wrap into -180 to 180: 0, 60, 120, 180, then 240 becomes -120 and 300 becomes -60. With
    // the two views up and down that makes eight per panorama.
    for (int i = 0; i < 6; ++i) s.views.push_back({i * 60.0 > 180 ? i * 60.0 - 360 : i * 60.0, 0, "v0" + std::to_string(i)});
    s.views.push_back({0, 90, "vup"});
    s.views.push_back({0, -90, "vdn"});
    s.resolution = 100;  // at least 256
    s.fieldOfView = 90;
    s.jpegQuality = 95;
    return s;
  }
};

TEST_F(ScanPanoramaViewsTest, PanoramasBecomePlacedViewsAndADatasetColmapReads) {
  Project project;
  project.folder = path("project");
  const std::string frames = framesDir(project.folder);
  fs::create_directories(frames);
  ScanRecord record;
  std::vector<std::string> reports;
  const ExtractionResult result =
      scanPanoramaViews({}, writeScan("room.e57"), frames, settings(), "", scanMasksFolder(frames), record, nullptr, nullptr,
                        [&](const std::string& text, std::optional<double>) { reports.push_back(text); }, nullptr);
  // Three panoramas times eight views, ordered by panorama and then by view.
  ASSERT_EQ(result.frames.size(), 24u);
  EXPECT_EQ(fileNameOf(result.frames.front()), "f00001_v00.jpg");
  EXPECT_EQ(fileNameOf(result.frames.back()), "f00003_vdn.jpg");
  EXPECT_EQ(result.summary, "24 views from 3 panoramas");
  ASSERT_TRUE(result.intrinsics);
  EXPECT_EQ(result.intrinsics->cx, 128.0);
  // Half of 256 divided by tan(45 degrees) is 128; the requested resolution of 100 was raised to
  // 256.
  EXPECT_NEAR(result.intrinsics->fx, 128.0, 1e-9);
  EXPECT_EQ(record.size, 256);
  EXPECT_EQ(record.views.size(), 24u);
  // Index 8 is the first view of the second panorama, as each one fills eight entries.
  EXPECT_EQ(record.views[8].name, "f00002_v00.jpg");
  EXPECT_EQ(record.views[8].panorama, "pano 2");
  ASSERT_TRUE(record.up);
  // Placement isn't handed the record but looks for it at this path, so it has to be on disk
  // before place is called.
  record.write(scanRecordPath(frames, ""));
  EXPECT_EQ(testsupport::readBytes(scanRecordPath(frames, "")).find('\n'), std::string::npos);

  // The pictures' 60-degree heading error is found: v00 shows what lies along +x of the scan.
  const auto v00 = gs::readImage(result.frames.front(), false);
  ASSERT_TRUE(v00);
  // The red byte of the middle pixel; the picture is grey, and the tolerance of 6 leaves room for
  // resampling and JPEG loss.
  const int centre = v00->pixels[3 * (128 * 256 + 128)];
  EXPECT_NEAR(centre, testPanoramaGrey(1, 0, 0), 6);

  const ScanPlacement::Result placed =
      ScanPlacement::place(project, nullptr, [](const std::string&, std::optional<double>) {}, {});
  EXPECT_EQ(placed.views, 24);
  const fs::path dataset = datasetDir(project.folder);
  EXPECT_TRUE(fs::exists(dataset / "depths/f00001_v00.png"));
  EXPECT_TRUE(fs::exists(dataset / "sparse/0/depth_params.json"));
  // The checks above have already run by now, so a machine without COLMAP skips just the
  // conversion.
  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "COLMAP is not installed";
  fs::create_directories(path("text"));
  const colmaptest::ColmapRun run = colmaptest::runColmap(
      {"model_converter", "--input_path", (dataset / "sparse/0").string(), "--output_path", path("text"), "--output_type", "TXT"},
      dir_);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string cameras = testsupport::readBytes(path("text/cameras.txt"));
  // One PINHOLE camera, cx = cy = size / 2; fx is 128 up to the tangent's rounding.
  EXPECT_NE(cameras.find("1 PINHOLE 256 256 128"), std::string::npos) << cameras;
  EXPECT_NE(cameras.find(" 128 128\n"), std::string::npos) << cameras;
}

TEST_F(ScanPanoramaViewsTest, ScansWithoutPanoramasAreTurnedDown) {
  ScanRecord record;
  EXPECT_EQ(thrownText([&] {
              scanPanoramaViews({}, writeScan("bare.e57", false), path("frames"), settings(), "", path("masks"), record, nullptr,
                                nullptr, {}, nullptr);
            }),
            "bare.e57 has no photos: a scan trains from the photos taken during it. Export the scan with its images (in "
            "FJD Trion Model, an E57 with pictures).");
  // The flag is set before the call, so the step has to notice it by itself and end with an
  // exception rather than a partial result.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(thrownText([&] {
              scanPanoramaViews({}, writeScan("room.e57"), path("frames"), settings(), "", path("masks"), record, nullptr, nullptr,
                                {}, &cancel);
            }),
            "Cancelled");
}

TEST_F(ScanPanoramaViewsTest, PixelHeightsPadAtMostAWholeSphere) {
  // 2048 x 1024 claiming 1e-7 rad a row: its rows make a whole sphere, so nothing is padded or masked.
  ScanRecord record;
  fs::create_directories(path("frames"));
  fs::create_directories(path("frames2"));
  const ExtractionResult result =
      scanPanoramaViews({}, testsupport::hostileFixture("e57-tiny-pixel-height.e57"), path("frames"), settings(), "",
                        path("masks"), record, nullptr, nullptr, {}, nullptr);
  // One panorama, cut into the eight views of settings().
  EXPECT_EQ(result.frames.size(), 8u);
  EXPECT_TRUE(!fs::exists(path("masks")) || fs::is_empty(path("masks")));

  struct Case { const char* size; const char* thrown; };
  // The angle of a row follows from the width here: 360 / 512 degrees. Sixteen rows cover 11.25
  // degrees, the 11 in the message, while 80 rows cover 56.25 and are enough. The tiny pixelHeight
  // values must neither shrink that cover nor blow up the padding.
  for (const Case& c : {Case{"<imageWidth>512</imageWidth><imageHeight>16</imageHeight><pixelHeight>1e-7</pixelHeight>",
                             "thin.e57 could not be read: its panoramas cover only 11\xC2\xB0 from straight up, too little "
                             "to train from."},
                        Case{"<imageWidth>512</imageWidth><imageHeight>80</imageHeight><pixelHeight>1e-300</pixelHeight>",
                             nullptr}}) {
    SCOPED_TRACE(c.size);
    const std::string thrown = thrownText([&] {
      scanPanoramaViews({}, writeScan("thin.e57", true, c.size), path("frames2"), settings(), "", path("masks2"), record, nullptr,
                        nullptr, {}, nullptr);
    });
    // A null expectation stands for success, which thrownText reports as "(nothing thrown)".
    EXPECT_EQ(thrown, c.thrown ? c.thrown : "(nothing thrown)");
  }
}

// The most resident memory since the peak was last started over (Linux starts it over on "5" in
// clear_refs); 0 when it cannot be read.
std::uint64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The line reads like "VmHWM:   1234 kB". Six characters are cut off, stoull skips the blanks
  // and stops at the unit, and the factor of 1024 turns kB into bytes.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(ScanPanoramaViewsTest, AWidePartialPanoramaIsCutWithoutAPaddedCopy) {
  // 40000 x 4992 covering 45 degrees: padded to a whole sphere it would be 2.4 GB, four times the
  // picture. Decoding holds the picture twice for a moment (the decoder's and ours); nothing more
  // that size may be needed. Measured in a child, whose peak starts over where it begins.
  const std::uint64_t picture = 40000ull * 4992 * 3;
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child must both exit with 0 and print the expected text. It leaves through _Exit, which
  // runs no destructors, so the temporary folder stays for the parent to clean up. A peak that
  // can't be read or started over counts as a failure.
  EXPECT_EXIT(
      {
        std::ofstream reset("/proc/self/clear_refs");
        const bool started = static_cast<bool>(reset << "5" << std::flush);
        const std::uint64_t before = peakResidentBytes();
        fs::create_directories(path("frames"));
        ScanRecord record;
        const ExtractionResult result =
            scanPanoramaViews({}, testsupport::hostileFixture("e57-wide-panorama-pad.e57"), path("frames"), settings(), "",
                              path("masks"), record, nullptr, nullptr, {}, nullptr);
        const std::uint64_t grown = peakResidentBytes() - before;
        std::fprintf(stderr, "%zu views, peak grew by %.0f MB\n", result.frames.size(), grown / 1e6);
        std::_Exit(started && before > 0 && result.frames.size() == 8 && grown < picture * 5 / 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "8 views, peak grew by");
}

TEST_F(ScanPanoramaViewsTest, AViewThatCannotBeWrittenFailsTheStepByItsName) {
  const std::string frames = path("frames");
  const std::string blocked = (fs::path(frames) / "f00001_v01.jpg").string();
  // This also creates the frames folder itself, so the blocked view is the one thing that can't be
  // written.
  fs::create_directories(fs::path(blocked) / "x");  // a folder stands where the view goes
  ScanRecord record;
  EXPECT_EQ(thrownText([&] {
              scanPanoramaViews({}, writeScan("room.e57"), frames, settings(), "", path("masks"), record, nullptr, nullptr,
                                {}, nullptr);
            }),
            "Could not write " + blocked + " (disk full?)");
}

}  // namespace
}  // namespace vesk
