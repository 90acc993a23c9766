/*
 * Checks what the Frames view relies on: which files in a folder count as frames, which names may
 * be used, when files still being written are listed, how a mask tints a picture, and how the grid
 * and preview are laid out. The folder tests work on real files through a fixture; the others pass
 * in plain values. Listings map a name relative to the folder to its size, and comparing two such
 * maps tells finished files from growing ones.
 */
#include "app/frame_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vesk {
namespace {
namespace fs = std::filesystem;

// Gives each test an empty folder, cleared before as well as after in case an earlier run left
// files. The process id keeps programs running at the same time apart.
class FrameFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk_frames_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Makes the parent folders as needed; zero bytes gives an empty file.
  void write(const std::string& name, std::size_t bytes) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << std::string(bytes, 'x');
  }
  fs::path dir_;
};

TEST_F(FrameFolder, ListsOnlyVisibleNonEmptyFrameFilesWithSlashNames) {
  write("a.JPG", 10);
  write("b.heic", 10);
  write(".c.jpg", 10);
  write("d.png", 0);
  write(".cache/e.jpg", 10);
  write("s01/f00001.jpg", 7);
  fs::create_directories(dir_ / "elsewhere");
  write("elsewhere/g.jpg", 5);
  // If followed, the link would list g.jpg a second time as link/g.jpg and the count would be 4.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");  // not followed
  const auto found = listFrameFiles(dir_.string());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("a.JPG"), 10u);
  EXPECT_EQ(found.at("s01/f00001.jpg"), 7u);
  EXPECT_TRUE(found.count("elsewhere/g.jpg"));
  EXPECT_TRUE(listFrameFiles((dir_ / "missing").string()).empty());
}

TEST_F(FrameFolder, MasksCountWhenTheFolderHoldsAnything) {
  EXPECT_FALSE(folderHasEntries((dir_ / "none").string()));
  EXPECT_FALSE(folderHasEntries(dir_.string()));
  write("m/x.png", 1);
  EXPECT_TRUE(folderHasEntries((dir_ / "m").string()));
  // A path to a file is not a folder with entries.
  EXPECT_FALSE(folderHasEntries((dir_ / "m" / "x.png").string()));
}

TEST(FrameNames, PartialScansWaitForSteadySizesAndSortNaturally) {
  // f3.jpg grows from 1 to 9 bytes between the scans, so it is held back until the last argument
  // is true, which takes all names without comparing sizes. With no earlier scan nothing is known
  // to be steady.
  const std::map<std::string, std::uint64_t> first{{"f10.jpg", 5}, {"f2.jpg", 5}, {"f3.jpg", 1}};
  const std::map<std::string, std::uint64_t> second{{"f10.jpg", 5}, {"f2.jpg", 5}, {"f3.jpg", 9}};
  EXPECT_TRUE(steadyFrameNames(first, {}, false).empty());
  EXPECT_EQ(steadyFrameNames(second, first, false),
            (std::vector<std::string>{"f2.jpg", "f10.jpg"}));
  EXPECT_EQ(steadyFrameNames(second, {}, true),
            (std::vector<std::string>{"f2.jpg", "f3.jpg", "f10.jpg"}));
}

TEST(FrameNames, NamesThatLeaveTheFolderAreRefused) {
  // Two dots matter only as a whole path component, so "a..b.jpg" and "..x" are fine.
  for (const char* good : {"f1.jpg", "s00/f00012.jpg", "a..b.jpg", "..x/f.jpg"})
    EXPECT_TRUE(isSafeFrameName(good)) << good;
  // Backslash forms are refused too, although on Linux a backslash is an ordinary character in a
  // name.
  for (const char* bad : {"", "/etc/passwd", "../x.jpg", "s00/../../x.jpg", "a/..", "\\\\host\\x",
                          "C:\\x.jpg", "s\\..\\x.jpg"})
    EXPECT_FALSE(isSafeFrameName(bad)) << bad;
  EXPECT_TRUE(isFrameFile("x.TIFF"));
  EXPECT_FALSE(isFrameFile(".jpg"));
  EXPECT_FALSE(isFrameFile("x.heic"));
}

TEST(MaskTint, TintsWhereTheMaskIsDarkOnlyWhenTheAspectMatches) {
  gs::RGB8Image image{4, 2, std::vector<std::uint8_t>(4 * 2 * 3, 100)};
  // One mask pixel covers a 2 × 2 block of the image.
  gs::Gray8Image mask{2, 1, {0, 255}};  // left half left out
  std::vector<std::uint8_t> out = tintMasked(image, &mask);
  // Four bytes a pixel, with alpha added: 4 × 2 × 4 = 32.
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[0], 193);  // 0.4 × 100 + 153
  // Green and blue add 24 and 66 to the same 40.
  EXPECT_EQ(out[1], 64);
  EXPECT_EQ(out[2], 106);
  EXPECT_EQ(out[3], 255);
  EXPECT_EQ(out[3 * 4], 100);  // right half untouched
  gs::Gray8Image off{2, 2, {0, 0, 0, 0}};  // aspect 1 against 2
  out = tintMasked(image, &off);
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(tintMasked(image, nullptr)[0], 100);
}

TEST(FrameLayout, SizesGridsAndWrapsThePreview) {
  EXPECT_EQ(fittedSize(4000, 3000, 256).width, 256);
  EXPECT_EQ(fittedSize(4000, 3000, 256).height, 192);
  // 4000 × 2000 / 6000 is 1333.3, rounded to 1333.
  EXPECT_EQ(fittedSize(6000, 4000, 2000).height, 1333);
  // A picture that already fits is not enlarged.
  EXPECT_EQ(fittedSize(100, 50, 256).width, 100);
  struct Case {
    float width;
    int columns;
    float cellWidth;
  };
  // Cells share what is left after gaps of 6: (980 - 6 × 6) / 7 = 134.857. At 80 the single cell
  // stays 120 wide, more than the space given.
  for (const Case& c : {Case{980, 7, 134.857f}, Case{280, 2, 137}, Case{245, 2, 119.5f},
                        Case{80, 1, 120}}) {
    const GridLayout g = frameGridLayout(c.width, 1);
    EXPECT_EQ(g.columns, c.columns) << c.width;
    EXPECT_NEAR(g.cellWidth, c.cellWidth, 0.01) << c.width;
    EXPECT_NEAR(g.cellHeight, c.cellWidth / 1.5f, 0.01) << c.width;
  }
  EXPECT_EQ(wrappedIndex(3, 3), 0u);
  // The % operator alone would leave -1 negative.
  EXPECT_EQ(wrappedIndex(-1, 3), 2u);
  EXPECT_EQ(previewCounter(2, 120), "3 of 120");
  EXPECT_EQ(thumbnailKey("a.jpg", true), "a.jpg\n#mask");
}

}  // namespace
}  // namespace vesk
