/*
 * Checks how one chosen file of a capture leads to its points, its data and its video, and which
 * sentence is given when a part is missing. The tests lay out folders by hand or have packCapture
 * build an archive with the system's tar, then ask FJDCapture for the parts. Points, data and
 * archive are matched by the name they share, while the data file names the video. Steps within a
 * test build on the files left by earlier ones, so their order matters.
 */
#include "scan/fjd_capture_files.h"

#include "core/child_process.h"
#include "scan/fjd_capture_data.h"
#include "selfcheck/scanner_capture_fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;
using testsupport::writeBytes;

class FJDFilesTest : public testsupport::TempFolderTest {
 protected:
  // A capture as the scanner packs it, made with GNU tar: a scan folder with the points, the
  // data, the trajectory's own LAS, a ._ file and a sub-folder.
  void packCapture(const std::string& stem, const std::string& dataName, const std::string& video) {
    const fs::path staging = dir_ / "staging" / stem;
    fs::create_directories(staging / "sub");
    writeBytes((staging / (stem + ".las")).string(), makeTestLas({{1, 2, 3, 9, 9, 9}}, 2, 3));
    writeBytes((staging / (stem + ".trajectory.las")).string(), makeTestLas({{0, 0, 0, 0, 0, 0}}, 2, 3));
    writeBytes((staging / ("._" + stem + ".las")).string(), "resource fork");
    // dataName need not follow the stem, which lets a test pack a data file that does not go with
    // the points.
    writeBytes((staging / dataName).string(),
               makeTestFjdData(10, 10, {{0, 0, 0, 0, {1, 0, 0, 0}}, {1, 0, 0, 0, {1, 0, 0, 0}}}, video));
    fs::create_directories(dir_ / "device");
    // -C makes the entries start at the scan folder and not at the full path. A failed ASSERT here
    // returns from this helper alone; the test that called it goes on.
    ASSERT_EQ(runProcess("tar", {"-czf", path("device/" + stem + ".las.tgz"), "-C", path("staging"), stem},
                         [](const std::string&) {})
                  .exitCode,
              0);
  }
  bool sameBytes(const std::string& a, const std::string& b) {
    // cmp exits with 0 for identical files and with another code for a difference or a file it
    // cannot open.
    return runProcess("cmp", {a, b}, [](const std::string&) {}).exitCode == 0;
  }
};

TEST_F(FJDFilesTest, AnArchiveUnpacksItsPointsAndDataOnlyOnce) {
  packCapture("Scan1", "Scan1.fjdata", "VID_001.insv");
  writeBytes(path("VID_001.insv"), "clip");  // beside the capture's folder, not in it
  const FJDCapture::Files parts = FJDCapture::files(path("device/Scan1.las.tgz"), path("project/scan"));
  EXPECT_EQ(parts.dataPath, path("project/scan/Scan1.fjdata"));
  EXPECT_EQ(parts.pointsPath, path("project/scan/Scan1.las"));
  EXPECT_EQ(parts.videoPath, path("VID_001.insv"));
  EXPECT_TRUE(sameBytes(parts.pointsPath, path("staging/Scan1/Scan1.las")));
  EXPECT_TRUE(sameBytes(parts.dataPath, path("staging/Scan1/Scan1.fjdata")));
  std::vector<std::string> unpacked;
  for (const auto& entry : fs::directory_iterator(path("project/scan"))) unpacked.push_back(entry.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(unpacked.begin(), unpacked.end());
  EXPECT_EQ(unpacked, (std::vector<std::string>{"Scan1.fjdata", "Scan1.las"}));

  // Unpacked once: a second call reads what is there, even without the archive.
  writeBytes(path("device/Scan1.las.tgz"), "gone");
  EXPECT_EQ(FJDCapture::files(path("device/Scan1.las.tgz"), path("project/scan")).pointsPath, parts.pointsPath);

  // The data file chosen with only the archive beside it: the points alone are unpacked.
  fs::rename(path("project/scan/Scan1.fjdata"), path("device/Scan1.fjdata"));
  // Packed again because the archive was overwritten with "gone" above.
  packCapture("Scan1", "Scan1.fjdata", "VID_001.insv");
  const FJDCapture::Files fromData = FJDCapture::files(path("device/Scan1.fjdata"), path("other"));
  EXPECT_EQ(fromData.dataPath, path("device/Scan1.fjdata"));
  EXPECT_EQ(fromData.pointsPath, path("other/Scan1.las"));
  EXPECT_FALSE(fs::exists(path("other/Scan1.fjdata")));
}

TEST_F(FJDFilesTest, MissingPartsAreNamed) {
  packCapture("Scan2", "Other.fjdata", "VID_2.insv");
  EXPECT_EQ(thrownText([&] { FJDCapture::files(path("device/Scan2.las.tgz"), path("dest")); }),
            "Scan2.fjdata is missing: it holds the scanner's trajectory, which the video is placed by. It comes with "
            "the points, in the .las.tgz.");
  EXPECT_TRUE(fs::exists(path("dest/Other.fjdata")));  // entries keep their own names

  // The failed call has already unpacked Scan2.las into dest, so once the data has the right name
  // the video is the part still missing.
  fs::copy_file(path("dest/Other.fjdata"), path("dest/Scan2.fjdata"));
  EXPECT_EQ(thrownText([&] { FJDCapture::files(path("dest/Scan2.fjdata"), path("x")); }),
            "VID_2.insv, the scan's video, is not beside Scan2.fjdata. Copy it from the Insta360 into the same "
            "folder, and choose the folder.");
  // The points and v.insv are both absent, and the points are the part named.
  writeBytes(path("lone.fjdata"), makeTestFjdData(1, 1, {{0, 0, 0, 0}, {1, 0, 0, 0}}, "v.insv"));
  EXPECT_EQ(thrownText([&] { FJDCapture::files(path("lone.fjdata"), path("x")); }),
            "lone.las is missing: the scan's points. They come in the .las.tgz.");
  std::string noVideo;
  // Record 10 alone gives a trajectory but no video time. The empty quiet.las counts as present,
  // so the sentence is about the video.
  appendFjdRecord(noVideo, 10, std::nullopt, "1\n0 0 0 0 1 0 0 0\n1 0 0 0 1 0 0 0\n");
  writeBytes(path("quiet.fjdata"), noVideo);
  writeBytes(path("quiet.las"), "");
  EXPECT_EQ(thrownText([&] { FJDCapture::files(path("quiet.las"), path("x")); }),
            FJDCapture::noVideoTimeMessage("quiet.fjdata"));
}

TEST_F(FJDFilesTest, VideosAndDescriptions) {
  fs::create_directories(path("cap"));
  writeBytes(path("cap/VID_001.insv"), "");
  EXPECT_EQ(FJDCapture::findVideo("/DCIM/Camera01/VID_001.insv", path("cap")), path("cap/VID_001.insv"));
  // Both kinds of slash separate folders, and the parent of the folder given is searched too, even
  // though cap/inner does not exist.
  EXPECT_EQ(FJDCapture::findVideo("\\DCIM\\VID_001.insv", path("cap/inner")), path("cap/VID_001.insv"));
  EXPECT_FALSE(FJDCapture::findVideo("/DCIM/", path("cap")));

  // Answers are cached, so the files around a path must be in place before it is first described.
  writeBytes(path("cap/Walk.las.tgz"), "");
  writeBytes(path("cap/VID_B.insv"), "");
  writeBytes(path("cap/VID_A.INSV"), "");
  // The archive is empty, so it cannot name its video, and a clip beside it is shown. Of the
  // three, the expected one comes first by name, as 0 sorts before A and B.
  EXPECT_EQ(FJDCapture::describe(path("cap/Walk.las.tgz")), (std::vector<std::string>{"Walk.las.tgz", "VID_001.insv"}));
  fs::create_directories(path("bare"));
  writeBytes(path("bare/Walk.las.tgz"), "");
  EXPECT_EQ(FJDCapture::describe(path("bare/Walk.las.tgz")), (std::vector<std::string>{"Walk.las.tgz", "no video found"}));
  writeBytes(path("Walk.las"), "");
  writeBytes(path("Walk.fjdata"), makeTestFjdData(10, 10, {{0, 0, 0, 0}, {1, 0, 0, 0}}, "VID_3.insv"));
  // VID_3.insv is not on disk: here the name comes from the data file.
  EXPECT_EQ(FJDCapture::describe(path("Walk.fjdata")), (std::vector<std::string>{"Walk.las", "Walk.fjdata", "VID_3.insv"}));
  EXPECT_TRUE(FJDCapture::describe(path("other.e57")).empty());
  // Cached: the answer stays even when the folder changes.
  fs::remove(path("Walk.las"));
  EXPECT_EQ(FJDCapture::describe(path("Walk.fjdata"))[0], "Walk.las");
}

}  // namespace
}  // namespace vesk
