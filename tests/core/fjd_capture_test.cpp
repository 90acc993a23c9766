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
  fs::create_directories(folder / "folder.fjdata");
  std::ofstream(folder / "walk.las") << "";
  std::ofstream(folder / "walk.fjdata") << "";
  std::ofstream(folder / "room.las") << "";
  std::ofstream(folder / "folder.las") << "";
  struct Case { fs::path path; bool capture; };
  for (const Case& c : {Case{"scan.fjdata", true}, Case{"/x/SCAN.LAS.TGZ", true}, Case{folder / "walk.las", true},
                        Case{folder / "room.las", false}, Case{folder / "folder.las", false},
                        Case{"scan.tgz", false}, Case{"scan.e57", false}}) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(FJDCapture::isCaptureFile(c.path.string()), c.capture);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vesk
