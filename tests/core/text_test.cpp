/*
 * Checks the text helpers: size and number formatting, cutting file names, natural ordering,
 * conversion between UTF-8 text and paths, and file removal that does not complain. Most tests run
 * a table of inputs and trace the current one, so a failure names its case. Only the removal test
 * writes to disk, in a folder of its own that it deletes at the end.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace vesk {
namespace {

TEST(FormatByteSize, MegabytesBelowOneGibibyteGigabytesFromIt) {
  struct Case { std::uint64_t bytes; const char* text; };
  // The unit changes at 2^30 = 1073741824 bytes. One byte less still shows in megabytes and rounds
  // up to 1024; 1610612736 is one and a half times 2^30.
  for (const Case& c : {Case{0, "0 MB"}, Case{1073741823ull, "1024 MB"},
                        Case{1073741824ull, "1.0 GB"}, Case{1610612736ull, "1.5 GB"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatByteSize(c.bytes), c.text);
  }
}

TEST(FixedDecimals, RoundsAndCutsAtThirtyOneCharacters) {
  EXPECT_EQ(fixedDecimals(3.14159, 2), "3.14");
  // In full this would be 41 digits, a point and two decimals, 44 characters; the cut at 31 leaves
  // only leading digits.
  const std::string big = fixedDecimals(1e40, 2);
  EXPECT_EQ(big.size(), 31u);
  EXPECT_EQ(big.substr(0, 5), "10000");
}

TEST(StripExtension, CutsOnlyAFileNamesDot) {
  struct Case { const char* text; const char* result; };
  // The dot is searched for after the last slash only, so a.b/c keeps its folder's dot. A leading
  // dot counts as well, which leaves nothing of .hidden, and only the last of several dots cuts.
  for (const Case& c : {Case{"video.mp4", "video"}, Case{"a.b/c", "a.b/c"}, Case{"plain", "plain"},
                        Case{".hidden", ""}, Case{"a/b.c.d", "a/b.c"}, Case{"dir.v2/file", "dir.v2/file"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stripExtension(c.text), c.result);
  }
}

TEST(FileNameOf, TakesWhatFollowsTheLastSeparatorAfterTheDrive) {
  struct Case { const char* path; const char* name; };
  // The drive colon separates like a slash or backslash: C:clip.mp4 gives clip.mp4, and C: alone
  // gives an empty name, as a trailing slash does.
  for (const Case& c : {Case{"C:\\data\\clip.mp4", "clip.mp4"}, Case{"/home/u/clip.mp4", "clip.mp4"},
                        Case{"folder/", ""}, Case{"C:", ""}, Case{"C:clip.mp4", "clip.mp4"},
                        Case{"clip.mp4", "clip.mp4"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileNameOf(c.path), c.name);
  }
}

TEST(NaturalLess, NumbersByValueLettersWithoutCase) {
  struct Case { const char* a; const char* b; };
  // Equal numbers and letters that differ only in case still need an order: a01b goes before a1b,
  // and A before a. Such a tie is settled only when the rest is equal: a10 stays before a010x,
  // because its text ends first.
  for (const Case& c : {Case{"a9", "a10"}, Case{"a10", "a010x"}, Case{"IMG_0002.jpg", "img_10.jpg"},
                        Case{"A1", "b"}, Case{"a01b", "a1b"}, Case{"A", "a"}, Case{"shot_7", "SHOT_8"},
                        Case{"abc", "abcd"},
                        // bytes of UTF-8 sequences compare as signed values: below every letter
                        Case{"caf\xC3\xA9", "cafa"}, Case{"\xC3\xA9t\xC3\xA9", "A"}}) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_TRUE(naturalLess(c.a, c.b));
    EXPECT_FALSE(naturalLess(c.b, c.a));
  }
  // Nothing may be less than itself, or std::sort would have undefined behaviour.
  EXPECT_FALSE(naturalLess("frame7", "frame7"));
}

TEST(NaturalLess, SortsFrameNames) {
  std::vector<std::string> names{"img10.jpg", "img2.jpg", "IMG1.jpg", "img02.jpg"};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"IMG1.jpg", "img02.jpg", "img2.jpg", "img10.jpg"}));
}

TEST(PathConversion, RoundTripsUtf8AndRefusesBrokenText) {
  const std::string name = "caf\xC3\xA9/\xE6\x97\xA5.jpg";
  EXPECT_EQ(utf8FromPath(pathFromUtf8(name)), name);
  // In order: a lead byte without its continuation, an overlong form, a surrogate, a value above
  // U+10FFFF, and a byte that UTF-8 never uses.
  for (const char* broken : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80", "a\xFFz"}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(pathFromUtf8(broken), std::system_error);
    // The path is built straight from the bytes, so the way back to text has to refuse them on its
    // own.
    EXPECT_THROW(utf8FromPath(std::filesystem::path(std::string(broken))), std::system_error);
  }
}

TEST(Utf8Argv, KeepsUtf8AndReplacesBrokenBytes) {
  std::string program = "prog", good = "caf\xC3\xA9.mp4", bad = "a\xFF";
  char* argv[] = {program.data(), good.data(), bad.data()};
  // The broken byte becomes U+FFFD, three bytes in UTF-8; the argument keeps its place and its
  // readable part.
  EXPECT_EQ(utf8Argv(3, argv), (std::vector<std::string>{"prog", good, "a\xEF\xBF\xBD"}));
}

TEST(RemoveFile, RemovesFilesAndEmptyFoldersAndIgnoresTheRest) {
  const auto root = std::filesystem::temp_directory_path() / ("vesk_remove_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "full");
  std::ofstream(root / "file.txt") << "x";
  std::ofstream(root / "full" / "kept.txt") << "x";
  std::filesystem::create_directories(root / "empty");
  removeFile((root / "file.txt").string());
  removeFile((root / "empty").string());
  // From here on nothing can be removed: a folder with contents, a missing name and text that is
  // not UTF-8. None of them may throw, since that would fail the test.
  removeFile((root / "full").string());
  removeFile((root / "missing").string());
  removeFile("\xFF");
  EXPECT_FALSE(std::filesystem::exists(root / "file.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "empty"));
  EXPECT_TRUE(std::filesystem::exists(root / "full" / "kept.txt"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk
