/*
 * Crashes forked children on purpose, reads the report each one leaves, and checks that
 * newCrashReports() announces a report only once. crashWith() runs in the child and fills the log,
 * installs the reporter and then crashes. Parent and child share XDG_CONFIG_HOME, which points
 * into the fixture's folder, so the parent finds what the child wrote. The time of the ".seen"
 * file separates reports already announced from new ones.
 */
#include "core/crash_report.h"

#include "core/log_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

volatile int* volatile nowhere = nullptr;  // volatile: the compiler cannot see the fault coming
volatile int depthLimit = 1;

// Uses up the stack with a 4096-byte block per call. Adding block[100] after the inner call keeps
// the recursion from being turned into a loop, and the volatile depthLimit, which stays 1, hides
// from the compiler that it never ends.
__attribute__((noinline)) int recurse(volatile char* previous) {
  volatile char block[4096];
  block[0] = previous ? previous[0] : 1;
  if (depthLimit == 0) return 0;
  return recurse(block) + block[100];
}

// Calling through a volatile pointer hides from the compiler that throwThrough() always throws.
void (*volatile thrower)() = [] { throw std::runtime_error("escaped"); };
void throwThrough() noexcept { thrower(); }  // the exception meets noexcept: std::terminate

class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this fixture's folder
    std::string pattern = (fs::path(::testing::TempDir()) / "crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }

  std::vector<fs::path> reports() const {
    std::vector<fs::path> found;
    const fs::path folder = dir_ / "Quillane" / "crashes";
    // directory_iterator throws on a missing folder, so no folder is reported as an empty list.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".txt") found.push_back(entry.path());
    return found;
  }

  fs::path dir_;
  std::optional<std::string> saved_;
};

// Runs in the dying child: a log of `lines` lines (none: no log store), then the crash.
void crashWith(int lines, const std::function<void()>& crash) {
  // Being static, the log is still there whenever the reporter reads it, even after crash() has
  // returned or the stack has been unwound.
  static LogStore log(5000);
  for (int i = 1; i <= lines; ++i) log.add(0, "line " + std::to_string(i));
  installCrashReporter("QuillaneTest", lines > 0 ? &log : nullptr);
  crash();
  // Reached only when crash() returns, as in the raiseFatal case, which therefore expects exit
  // code 0.
  std::_Exit(0);
}

TEST_F(CrashReport, FatalEventsLeaveOneReport) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    // Judges how the child ended. In the signal cases the process must still die of the original
    // signal after the report is written, while std::terminate ends with code 3.
    std::function<bool(int)> ends;
    int logLines;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"write to null", [] { *nowhere = 1; }, ::testing::KilledBySignal(SIGSEGV), 200,
       {"QuillaneTest 1.3.2 crashed\n", "signal: SIGSEGV (access violation) at vesk_core_tests+0x",
        "\n  writing address 0x0\n", "\nstack (code addresses only):\n  ",
        "\n\nlast log lines:\n  line 141\n", "  line 200\n"},
       {"reason:", "line 140\n"}},
      {"read from null", [] { [[maybe_unused]] int value = *nowhere; }, ::testing::KilledBySignal(SIGSEGV),
       10, {"\n  reading address 0x0\n", "last log lines:\n  line 1\n", "  line 10\n"}, {}},
      {"stack overflow", [] { recurse(nullptr); }, ::testing::KilledBySignal(SIGSEGV), 0,
       {"signal: SIGSEGV (access violation)"}, {"last log lines"}},
      {"abort", [] { std::abort(); }, ::testing::KilledBySignal(SIGABRT), 1,
       {"signal: SIGABRT (abort) at "}, {}},
      {"terminate", [] { throwThrough(); }, ::testing::ExitedWithCode(3), 1,
       {"reason: std::terminate (an exception escaped, or a thread was left running)\n",
        "stack (code addresses only):\n  "},
       {"signal:"}},
      {"raiseFatal returns, once", [] {
         // The first call writes the report and returns. The second must add neither text nor
         // another file.
         raiseFatal("first");
         raiseFatal("second");
       }, ::testing::ExitedWithCode(0), 0, {"reason: first\n"}, {"second", "signal:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case without the folder makes the count of one below speak for this case
    // alone.
    fs::remove_all(dir_ / "Quillane");
    // The last argument is matched against what the child prints to stderr, so the notice to the
    // user is checked too.
    EXPECT_EXIT(crashWith(c.logLines, c.crash), c.ends, "ran into a problem");
    const std::vector<fs::path> found = reports();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filename().string().rfind("QuillaneTest-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(found[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(found[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    for (const std::string& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST_F(CrashReport, EachNewReportIsAnnouncedOnce) {
  const fs::path folder = dir_ / "Quillane" / "crashes";
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  const auto make = [&](const char* name, std::chrono::minutes age) {
    std::ofstream(folder / name) << "report\n";
    // The time is set after the writing, which would otherwise move it back to the present.
    fs::last_write_time(folder / name, now - age);
  };
  make("Quillane-1.txt", std::chrono::minutes(120));
  make("Quillane-2.txt", std::chrono::minutes(60));
  make("Quillane-3.TXT", std::chrono::minutes(10));  // not a report: the extension is exact
  make("Quillane-4.log", std::chrono::minutes(5));

  // Two reports are unannounced, aged 120 and 60 minutes, and the newer one is returned. The older
  // one counts as announced with it, so the second call below finds nothing.
  EXPECT_EQ(newCrashReports(), (folder / "Quillane-2.txt").string());
  std::ifstream marker(folder / ".seen");
  std::string line;
  std::getline(marker, line);
  EXPECT_EQ(line, "Quillane has reported the crash reports up to this file's time.");
  EXPECT_EQ(newCrashReports(), "");

  // With the marker 30 minutes old, the report aged 20 minutes is new and the one aged 60 is not.
  fs::last_write_time(folder / ".seen", now - std::chrono::minutes(30));  // a later start
  make("Quillane-5.txt", std::chrono::minutes(20));
  EXPECT_EQ(newCrashReports(), (folder / "Quillane-5.txt").string());
  EXPECT_EQ(newCrashReports(), "");
}

TEST_F(CrashReport, NoFolderMeansNoReports) {
  EXPECT_EQ(newCrashReports(), "");
  // Asking for reports must not create the marker when there is no crash folder.
  EXPECT_FALSE(fs::exists(dir_ / "Quillane" / "crashes" / ".seen"));
  EXPECT_EQ(crashDir(), (dir_ / "Quillane" / "crashes").string());
}

}  // namespace
}  // namespace vesk
