/*
 * Checks a log store that keeps a bounded list of recent lines in memory and can also write them
 * to a file and echo them to stderr. The three outputs are tested apart: the list keeps lines that
 * the echo filters out, and goes on working when the file cannot be created. Tests that touch the
 * disk use a fixture with a folder of their own.
 */
#include "core/log_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Reads the bytes untranslated. A file that cannot be opened also comes back as an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folder.
    root_ = fs::temp_directory_path() /
            ("vesk_log_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(LogStore, KeepsTheNewestLinesWithTheirSequenceNumbers) {
  // A capacity of zero behaves as one, so the newest line is still there.
  LogStore zero(0);
  zero.add(0, "first");
  zero.add(0, "second");
  ASSERT_EQ(zero.recentLines().size(), 1u);
  EXPECT_EQ(zero.recentLines()[0].text, "second");

  LogStore store(3);
  for (int i = 1; i <= 5; ++i) store.add(i % 4, "line " + std::to_string(i));
  const auto lines = store.recentLines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].text, "line " + std::to_string(i + 3));
    EXPECT_EQ(lines[i].sequence, i + 3);
  }
  EXPECT_EQ(lines[0].level, 3);
  store.clear();
  EXPECT_TRUE(store.recentLines().empty());
  store.add(0, "after");
  // The five lines took numbers 1 to 5 and this one gets 7, so clear() uses up a number itself and
  // numbering does not restart.
  EXPECT_EQ(store.recentLines().at(0).sequence, 7u);
}

TEST_F(LogStoreFiles, WritesEveryLineWithTimeAndPrefix) {
  LogStore store(10);
  store.openFile((root_ / "logs" / "Quillane.log").string());  // the folder is made
  ASSERT_TRUE(store.hasFile());
  store.add(0, "plain");
  store.add(1, "done");
  store.warn("careful");
  store.add(3, "broken");
  store.add(0, "two\nlines");
  // Flushed per line: readable while the store is still open.
  const std::string text = readAll(root_ / "logs" / "Quillane.log");
  // The whole text must match, so a stray line fails. Levels 0 and 1 carry no prefix, and the
  // second half of a two-line message gets no time of its own.
  const std::regex expected(
      "\\d\\d:\\d\\d:\\d\\d plain\n\\d\\d:\\d\\d:\\d\\d done\n\\d\\d:\\d\\d:\\d\\d warning: careful\n"
      "\\d\\d:\\d\\d:\\d\\d error: broken\n\\d\\d:\\d\\d:\\d\\d two\nlines\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogStoreFiles, MovesThePreviousLogAside) {
  const fs::path log = root_ / "Quillane.log";
  std::ofstream(log) << "last run";
  // Only one older log is kept: this text is overwritten when the last run's log moves here.
  std::ofstream(root_ / "Quillane.log.previous") << "the run before";
  LogStore store(10);
  store.openFile(log.string());
  EXPECT_EQ(readAll(root_ / "Quillane.log.previous"), "last run");
  EXPECT_EQ(readAll(log), "");
}

TEST_F(LogStoreFiles, GoesOnWithoutAFileItCannotCreate) {
  // A regular file cannot have subfolders, so creating logs below it fails whatever the user's
  // rights.
  std::ofstream(root_ / "taken") << "a file where the logs folder would be";
  LogStore store(10);
  store.openFile((root_ / "taken" / "logs" / "Quillane.log").string());
  EXPECT_FALSE(store.hasFile());
  store.add(2, "still kept");
  EXPECT_EQ(store.recentLines().at(0).text, "still kept");
}

TEST(LogStore, EchoesFromTheMinimumLevelWithSecondsSinceStart) {
  LogStore store(10);
  store.setConsoleEcho(true, 2);
  ::testing::internal::CaptureStderr();
  store.add(0, "quiet");
  store.add(2, "loud");
  store.add(3, "louder");
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  // Matches a form like "[   0.01s]", so both lines must be logged while the clock still reads
  // under one second.
  EXPECT_TRUE(std::regex_match(echoed, std::regex("\\[ {3}0\\.\\d\\ds\\] warning: loud\n\\[ {3}0\\.\\d\\ds\\] error: louder\n")))
      << echoed;
  EXPECT_EQ(store.recentLines().size(), 3u);  // the quiet line is still kept
}

}  // namespace
}  // namespace vesk
