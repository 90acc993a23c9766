/*
 * Unpacks .tgz archives into a temporary folder and checks which files arrive, what they hold and
 * what error text a bad archive gives. The fixture builds most of its archives with a Python
 * script before a test runs, and hostile ones are read from stored fixtures. Most tests go through
 * the unpack helper into TarGz::extract, while two feed raw bytes straight to TarGz::inflate. A
 * refused archive shows up as an FJDCapture::Failure, and a refused deflate stream as a false
 * return, so the tests look for one or the other depending on the entry point.
 */
#include "scan/tar_gz.h"
#include "tests/support/hostile.h"

#include "core/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;

// A filter that accepts any name, so what is left out in these tests is left out by extract itself
// and not by the caller's choice.
const auto kAll = [](const std::string&) { return true; };

class TarGzTest : public testsupport::TempFolderTest {
 protected:
  // The base set-up has to come first, because dir_ and path() are used straight after it. A fatal
  // failure here makes GoogleTest skip the test body, so a machine without /usr/bin/python3
  // reports the failed script and not a string of missing archives.
  void SetUp() override {
    TempFolderTest::SetUp();
    // The script is found beside the test data folder, through its parent, so moving either one
    // breaks this path.
    const fs::path script = fs::path(VESK_TEST_DATA_DIR).parent_path() / "scan/tools/make_archives.py";
    fs::create_directories(dir_ / "in");
    ASSERT_EQ(runProcess("/usr/bin/python3", {script.string(), path("in")}, [](const std::string&) {}).exitCode, 0);
  }
  // Takes the archive's name within "in" and a target name within the temporary folder. Returns
  // the full paths of the files written, and lets a Failure pass through to the caller.
  std::vector<std::string> unpack(const std::string& archive, const std::string& into = "out") {
    return TarGz::extract(path("in/" + archive), path(into), kAll);
  }
  // cmp exits with 0 only when the files are identical; a difference and an unreadable file both
  // give another code and so count as not the same. It compares multi-megabyte files without
  // loading them into the test.
  bool sameBytes(const std::string& a, const std::string& b) {
    return runProcess("cmp", {a, b}, [](const std::string&) {}).exitCode == 0;
  }
};

TEST_F(TarGzTest, StoredFixedAndDynamicBlocksUnpackByteForByte) {
  // 9 MiB is handed over in several windows, with matches reaching back across each hand-over.
  for (const char* archive : {"stored.tgz", "fixed.tgz", "dynamic.tgz"}) {
    SCOPED_TRACE(archive);
    // The three archives write the same big.bin. Without clearing the folder, a file left by the
    // previous round could satisfy the comparison for an archive that wrote nothing.
    fs::remove_all(path("out"));
    EXPECT_EQ(unpack(archive), std::vector<std::string>{path("out/big.bin")});
    EXPECT_TRUE(sameBytes(path("out/big.bin"), path("in/big.bin")));
  }
}

TEST_F(TarGzTest, OnlyPlainNamesInsideTheFolderAreWritten) {
  // The order is part of the check: the result must list b.bin, small.bin and empty.bin in just
  // this sequence, and a file of zero bytes is listed like the others.
  EXPECT_EQ(unpack("names.tgz"),
            (std::vector<std::string>{path("out/b.bin"), path("out/small.bin"), path("out/empty.bin")}));
  EXPECT_EQ(readBytes(path("out/b.bin")), "bee");  // after the last backslash
  EXPECT_TRUE(sameBytes(path("out/small.bin"), path("in/small.bin")));
  EXPECT_TRUE(fs::exists(path("out/empty.bin")));
  // Counting the regular files catches an extra one that the returned list might not mention.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(path("out"))) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u);  // no ._ file, no name with ':', nothing from ../ or /abs
  // From "out", a name starting with ../ would land here, next to the target folder.
  EXPECT_FALSE(fs::exists(path("up.bin")));
  EXPECT_FALSE(fs::exists(dir_ / "abs"));

  // The filter chooses by file name.
  const std::vector<std::string> chosen =
      TarGz::extract(path("in/names.tgz"), path("chosen"), [](const std::string& name) { return name == "small.bin"; });
  EXPECT_EQ(chosen, std::vector<std::string>{path("chosen/small.bin")});

  // Long names in pax and GNU headers, a GNU base-256 size, bytes after the first member.
  for (const char* archive : {"pax.tgz", "gnu.tgz"})
    EXPECT_EQ(unpack(archive, archive), std::vector<std::string>{path(std::string(archive) + "/long.bin")}) << archive;
  EXPECT_TRUE(sameBytes(path("pax.tgz/long.bin"), path("in/small.bin")));
  EXPECT_EQ(unpack("base256.tgz", "wide"), std::vector<std::string>{path("wide/small.bin")});
  EXPECT_TRUE(sameBytes(path("wide/small.bin"), path("in/small.bin")));
  EXPECT_EQ(unpack("two-members.tgz", "two").size(), 3u);
  // Zeros up to the end of the largest record a capture's tar would write.
  EXPECT_EQ(unpack("record-8mib.tgz", "record"), std::vector<std::string>{path("record/small.bin")});
  EXPECT_TRUE(sameBytes(path("record/small.bin"), path("in/small.bin")));
}

TEST_F(TarGzTest, BrokenArchivesGiveTheirReasons) {
  // Shared by two cases below: a small archive with zeros after its end, and one whose stream goes
  // on for 4 GiB.
  const std::string kAfterEnd = "it goes on for more than 8 MB after its last file, which no scanner's capture does";
  struct Case {
    const char* archive;
    std::string reason;
  };
  for (const Case& c : {Case{"missing.tgz", "it could not be opened"}, Case{"plain.tar", "it is not gzip"},
                        Case{"cut-tar.tgz", "it ends part way through a file"},
                        Case{"cut-gzip.tgz", "its data is damaged"}, Case{"bad-nlen.tgz", "its data is damaged"},
                        Case{"bad-crc.tgz", "its data is damaged"},
                        Case{"zeros-after-end.tgz", kAfterEnd}}) {
    SCOPED_TRACE(c.archive);
    // The message is the archive's file name without its folder, then the reason and a full stop,
    // for example "plain.tar could not be unpacked: it is not gzip."
    EXPECT_EQ(thrownText([&] { unpack(c.archive); }), std::string(c.archive) + " could not be unpacked: " + c.reason + ".");
  }
  // What a failed extraction wrote is taken back, the folder it made with it.
  EXPECT_FALSE(fs::exists(path("out")));
  // A bomb's declared sizes, and a good capture followed by 4 GiB of zeros in the same stream.
  for (const Case& c : {Case{"tgz-bomb-512mib.las.tgz", "it would inflate to more than 200 times its size, which no "
                                                        "scanner's capture does"},
                        Case{"tgz-trailing-4gib-zeros.las.tgz", kAfterEnd}}) {
    SCOPED_TRACE(c.archive);
    // The unpack helper looks only in "in", so the stored fixture is copied there under its own
    // name, which the message then repeats.
    fs::copy_file(testsupport::hostileFixture(c.archive), path(std::string("in/") + c.archive));
    EXPECT_EQ(thrownText([&] { unpack(c.archive); }),
              std::string(c.archive) + " could not be unpacked: " + c.reason + ".");
    EXPECT_FALSE(fs::exists(path("out")));
  }
  // The counterpart of the check on "out" above: a folder that stood before the extraction must
  // survive its failure together with the user's file, and only the partly written output goes.
  fs::create_directories(path("kept"));
  testsupport::writeBytes(path("kept/yours.txt"), "");
  EXPECT_EQ(thrownText([&] { unpack("cut-tar.tgz", "kept"); }), "cut-tar.tgz could not be unpacked: it ends part way through a file.");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(path("kept"))) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"yours.txt"});
  // With a plain file in the folder's place nothing can be created under it, so the error names
  // the first file the archive would have written, b.bin.
  testsupport::writeBytes(path("blocked"), "a file where the folder should be");
  EXPECT_EQ(thrownText([&] { unpack("names.tgz", "blocked"); }),
            "names.tgz could not be unpacked: b.bin could not be written.");
}

TEST_F(TarGzTest, HostileNamesAndSizesWriteNothingOutsideTheFolder) {
  for (const char* archive : {"absolute.tgz", "dev.tgz", "dotdot.tgz", "gnu-longname.tgz", "good.las.tgz", "hardlink.tgz",
                              "huge-size.tgz", "mixed.tgz", "pax-path.tgz", "symlink-dir.tgz", "symlink.tgz"}) {
    SCOPED_TRACE(archive);
    // The target lies three levels below t/<archive>, so a name that climbs one, two or three
    // steps with ../ still lands in the tree walked below and is seen there.
    const std::string inside = path(std::string("t/") + archive + "/a/b/out");
    // Both outcomes are allowed, a refusal or an extraction that leaves names out; what counts is
    // what stands on disk afterwards. An exception of another type is not caught and fails the
    // test.
    try {
      TarGz::extract(testsupport::hostileFixture(std::string("tar-paths/") + archive), inside, kAll);
    } catch (const FJDCapture::Failure&) {
    }
    for (const auto& entry : fs::recursive_directory_iterator(path(std::string("t/") + archive))) {
      const fs::path relative = fs::relative(entry.path(), path(std::string("t/") + archive));
      // Allowed are the three folders leading to the target and real files directly in it. The
      // symlink test is needed because is_regular_file follows links and would accept a link to a
      // file elsewhere.
      const bool ours = relative == "a" || relative == "a/b" || relative == "a/b/out" ||
                        (entry.path().parent_path() == inside && entry.is_regular_file() && !entry.is_symlink());
      EXPECT_TRUE(ours) << relative;
    }
  }
}

TEST_F(TarGzTest, DamagedStreamsNeverCrash) {
  const std::string bytes = readBytes(path("in/names.tgz"));
  // A fixed seed makes the damage the same on each run, so a round that fails can be repeated.
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    std::string damaged = bytes;
    // The first ten bytes are gzip's fixed header; they stay intact so that the damage reaches the
    // code behind the header check. The XOR value lies between 1 and 255, never 0, so a hit does
    // change its byte.
    for (int k = 0; k < 3; ++k) damaged[10 + random() % (damaged.size() - 10)] ^= static_cast<char>(1 + random() % 255);
    testsupport::writeBytes(path("in/damaged.tgz"), damaged);
    try {
      unpack("damaged.tgz", "damaged");
    } catch (const FJDCapture::Failure&) {
    }
  }
  std::vector<std::uint8_t> noise(5000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  // One byte changes per round and earlier changes stay, so the buffer drifts through 200
  // variants. The noise goes to inflate without a gzip header, and the result is ignored because
  // returning at all is the check.
  for (int round = 0; round < 200; ++round) {
    noise[random() % noise.size()] = static_cast<std::uint8_t>(random());
    TarGz::inflate(noise, [](const std::uint8_t*, std::size_t) { return true; });
  }
}

// Six bytes whose block runs past the end, where the zero bits spell a literal again and again:
// the stream is refused instead of growing for ever.
TEST_F(TarGzTest, AStreamThatRunsOutEndsInsteadOfRepeatingALiteral) {
  const std::string bytes = readBytes(testsupport::hostileFixture("fuzz-deflate-endless-literal"));
  std::uint64_t written = 0;
  // The sink gives up at 1 GiB, so a decoder that never ends fails the test instead of hanging it.
  // The 4096-byte bound below then tells an early refusal from a stop made by the sink.
  const bool whole = TarGz::inflate(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                    [&](const std::uint8_t*, std::size_t n) {
                                      written += n;
                                      return written < (std::uint64_t{1} << 30);
                                    });
  EXPECT_FALSE(whole);
  EXPECT_LT(written, 4096u);
}

}  // namespace
}  // namespace vesk
