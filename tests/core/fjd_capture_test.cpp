/*
 * Checks how a capture is recognised from its path, how related file names are derived from it,
 * and which file of a folder is picked. The name rules run on plain strings. The other two tests
 * lay out empty files in a temporary folder, so names and existence decide, not content, and the
 * process id in the folder name keeps parallel runs apart.
 */
#include "core/fjd_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(FJDCapture, RecognisedByNameOrByItsTrajectoryBeside) {
  const fs::path folder = fs::temp_directory_path() / ("vesk_fjd_" + std::to_string(::getpid()));
  // A directory, not a file: folder.las below has a neighbour of the right name and must still be
  // refused.
  fs::create_directories(folder / "folder.fjdata");
  std::ofstream(folder / "walk.las") << "";
  std::ofstream(folder / "walk.fjdata") << "";
  std::ofstream(folder / "room.las") << "";
  std::ofstream(folder / "folder.las") << "";
  std::ofstream(folder / "a.LAS") << "";
  std::ofstream(folder / "a.fjdata") << "";
  struct Case { fs::path path; bool capture; };
  // The first two paths do not exist, so their names alone are enough, in either case. A bare .las
  // needs a .fjdata file of the same stem beside it: walk.las has one, room.las has none.
  for (const Case& c : {Case{"scan.fjdata", true}, Case{"/x/SCAN.LAS.TGZ", true}, Case{folder / "walk.las", true},
                        Case{folder / "a.LAS", true}, Case{folder / "walk.trajectory.las", false},
                        Case{folder / "room.las", false}, Case{folder / "folder.las", false},
                        Case{"scan.tgz", false}, Case{"scan.e57", false}}) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(FJDCapture::isCaptureFile(c.path.string()), c.capture);
  }
  fs::remove_all(folder);
}

TEST(FJDCapture, NameRules) {
  EXPECT_EQ(FJDCapture::siblingPath("/d/Scan1.LAS.TGZ", "fjdata"), "/d/Scan1.fjdata");
  EXPECT_EQ(FJDCapture::siblingPath("/d/Scan1.fjdata", "las.tgz"), "/d/Scan1.las.tgz");
  EXPECT_EQ(FJDCapture::siblingPath("notes.txt", "las"), "notes.txt.las");
  EXPECT_TRUE(FJDCapture::isPointsLasName("Scan1.las"));
  EXPECT_FALSE(FJDCapture::isPointsLasName("Scan1.trajectory.las"));
  // Case matters here, although isCaptureFile() accepts a.LAS.
  EXPECT_FALSE(FJDCapture::isPointsLasName("Scan1.LAS"));
  for (const char* raw : {"a.fjdslamp2", "A.FJDSLAMP2.TGZ", "b.fjdrtk", "c.RTCM"}) EXPECT_TRUE(FJDCapture::isRawData(raw)) << raw;
  EXPECT_FALSE(FJDCapture::isRawData("a.fjdata"));
  EXPECT_NE(FJDCapture::pointsOnlyMessage("p.las").find(".fjdata"), std::string::npos);
  EXPECT_NE(FJDCapture::rawDataMessage("w.rtcm").find("raw data"), std::string::npos);
}

TEST(FJDCapture, TheDataFileWinsInAFolder) {
  const fs::path folder = fs::temp_directory_path() / ("vesk_fjd_folder_" + std::to_string(::getpid()));
  fs::create_directories(folder / "hidden");
  std::ofstream(folder / "a.las.tgz") << "";
  std::ofstream(folder / "b.fjdata") << "";
  // The leading dot keeps this file out of the search, so its folder yields nothing.
  std::ofstream(folder / "hidden" / ".c.fjdata") << "";
  EXPECT_EQ(FJDCapture::findInFolder(folder.string()), (folder / "b.fjdata").string());
  EXPECT_EQ(FJDCapture::findInFolder((folder / "hidden").string()), std::nullopt);
  EXPECT_EQ(FJDCapture::findInFolder((folder / "missing").string()), std::nullopt);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vesk
