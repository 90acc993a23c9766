/*
 * Checks that writeImageList puts names into a text file one per line, replaces an earlier list
 * whole, and throws Error for a name or path it cannot use. Each test works in a scratch folder of
 * its own. The list is read back as raw bytes, so the text on disk is compared exactly, final
 * newline included.
 */
#include "solve/image_list.h"

#include "platform/error.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteImageList, WritesOneNamePerLineAndReplacesTheOldList) {
  colmaptest::ScratchFolder scratch("image-list");
  // The test creates neither colmap nor lists, so the call has to make the parent folders itself.
  const fs::path list = scratch.path() / "colmap" / "lists" / "group.txt";
  writeImageList(list.string(), {"f00001.jpg", "lens 0/f00001.jpg", "a,b.jpg"});
  EXPECT_EQ(fileText(list), "f00001.jpg\nlens 0/f00001.jpg\na,b.jpg\n");
  writeImageList(list.string(), {"f00002.jpg"});
  EXPECT_EQ(fileText(list), "f00002.jpg\n");
  EXPECT_FALSE(fs::exists(list.string() + ".tmp"));
}

TEST(WriteImageList, RefusesNamesWithLineBreaksAndKeepsTheOldList) {
  colmaptest::ScratchFolder scratch("image-list");
  const fs::path list = scratch.path() / "group.txt";
  writeImageList(list.string(), {"f00001.jpg"});
  for (const std::string name : {"f0000\n2.jpg", "f0000\r2.jpg"}) {
    try {
      // The good name comes first, so a list written up to the bad name would show in the file
      // check below.
      writeImageList(list.string(), {"f00003.jpg", name});
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find("holds a line break"), std::string::npos);
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);  // one line
    }
    EXPECT_EQ(fileText(list), "f00001.jpg\n");
  }
}

TEST(WriteImageList, AListThatCannotBeWrittenIsAnError) {
  colmaptest::ScratchFolder scratch("image-list");
  // A plain file called lists stands where the folder is needed, so the write fails without a full
  // disk.
  std::ofstream(scratch.path() / "lists") << "a file where the folder should be";
  const std::string list = (scratch.path() / "lists" / "group.txt").string();
  try {
    writeImageList(list, {"f00001.jpg"});
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), "Could not write " + list + " (disk full?)");
  }
}

}  // namespace
}  // namespace vesk
