/*
 * Checks what reaches the desktop's opener when a folder or web address is opened. The fixture
 * writes a shell script named xdg-open into a fresh folder, each test points PATH there or at a
 * folder without it, and the script's note of its arguments is read back. TearDown restores PATH
 * and removes the folder.
 */
#include "platform/folder_opener.h"

#include "platform/error.h"
#include "platform/spawned_child.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open on PATH that writes down the arguments it got.
class FolderOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    savedPath_ = std::getenv("PATH");
    const fs::path tool = dir_ / "xdg-open";
    // The note is written as args.part and then renamed, so argumentsSeen, which waits for args to
    // exist, cannot read half of it. mv needs its full path because PATH holds only the test's
    // folder by then.
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > "
                        << (dir_ / "args.part") << " && /bin/mv " << (dir_ / "args.part") << " "
                        << (dir_ / "args") << "\n";
    fs::permissions(tool, fs::perms(0755));
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Waits about ten seconds at most, 1000 rounds of 10 ms. Without a note it returns an empty
  // string, so the comparison fails instead of hanging.
  std::string argumentsSeen() {
    // The opener is not waited for: wait for its note instead.
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "args"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dir_ / "args");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  std::string savedPath_;
};

TEST_F(FolderOpener, PassesTheFolderAsOneArgument) {
  ::setenv("PATH", dir_.c_str(), 1);
  openFolderInFileManager("/p/my project; rm -rf ~");
  EXPECT_EQ(argumentsSeen(), "[/p/my project; rm -rf ~]\n");
}

TEST_F(FolderOpener, ARelativeFolderCannotPassForAnOption) {
  ::setenv("PATH", dir_.c_str(), 1);
  // Without the leading ./ the opener would take this name for one of its own options.
  openFolderInFileManager("--help");
  EXPECT_EQ(argumentsSeen(), "[./--help]\n");
}

TEST_F(FolderOpener, AWebAddressGoesAsItIsAndNothingElsePassesForOne) {
  ::setenv("PATH", dir_.c_str(), 1);
  openWebAddress("https://github.com/search?q=a b;c");
  EXPECT_EQ(argumentsSeen(), "[https://github.com/search?q=a b;c]\n");
  for (const char* refused : {"--help", "/etc/passwd", "file:///etc/passwd", "colmap.github.io"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(openWebAddress(refused), Error);
  }
}

TEST_F(FolderOpener, MissingOpenerIsAnError) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  try {
    openFolderInFileManager("/p");
    FAIL() << "expected an error";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace vesk
