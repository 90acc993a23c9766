#include "app/capture_descriptions.h"

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace vesk {
namespace {

class CaptureDescriptionsTest : public testsupport::TempFolderTest {};

TEST_F(CaptureDescriptionsTest, ADataFileThatBlocksNeverHoldsUpTheCaller) {
  // A pipe as the data file: reading it waits until something writes, which only this test does.
  const std::string data = path("walk.fjdata");
  ASSERT_EQ(mkfifo(data.c_str(), 0600), 0);
  CaptureDescriptions descriptions;
  EXPECT_FALSE(descriptions.lines(data));
  EXPECT_FALSE(descriptions.lines(data));  // asked once, still being read

  const int writer = open(data.c_str(), O_WRONLY);  // meets the worker's open
  ASSERT_GE(writer, 0);
  close(writer);
  std::optional<std::vector<std::string>> lines;
  while (!(lines = descriptions.lines(data))) std::this_thread::yield();
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ(lines->front(), "walk.las.tgz");  // no points beside it: the archive would hold them
  EXPECT_EQ(descriptions.lines(path("photo.jpg")), std::nullopt);
}

}  // namespace
}  // namespace vesk
