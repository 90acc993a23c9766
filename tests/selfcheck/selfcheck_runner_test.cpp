/*
 * Runs small self-test plans and compares exit code and printed text with what is expected: 0 when
 * nothing fails, 1 when checks fail, 2 when an exception ends the run. The table of plans goes
 * through run(), which captures stdout around runSelfTest. The test of prompt output points
 * descriptor 1 at a file instead, because it has to read the lines while a group is still running.
 * The other tests cover whole-file reading, fixture folders and the list of GPU groups.
 */
#include "selfcheck/selfcheck_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace vesk {
namespace {

struct Outcome {
  int code;
  std::string output;
};

Outcome run(const SelfTestPlan& plan) {
  testing::internal::CaptureStdout();
  const int code = runSelfTest(plan);
  return {code, testing::internal::GetCapturedStdout()};
}

SelfTestGroup checks(const std::string& header, std::vector<bool> results) {
  // The results are captured by value: the group runs later, when the parameter no longer exists.
  return {header, [results] {
            for (std::size_t i = 0; i < results.size(); ++i) reportCheck(results[i], "check " + std::to_string(i));
          }};
}

TEST(SelfTestRunner, LinesSummaryAndExitCodes) {
  const SelfTestGroup skip{"", [] { reportSkip("tar is missing"); }};
  const SelfTestGroup boom{"", [] { throw std::runtime_error("boom"); }};
  const auto noGpu = [] { throw std::runtime_error("No Vulkan GPU found. Update the graphics driver."); };
  struct Case {
    const char* what;
    SelfTestPlan plan;
    int code;
    std::string output;
  };
  // Failures add up across groups, so 1 in the first and 2 in the second print "3 check(s)
  // FAILED", while the exit code stays 1. An exception gives 2 even after a failed check, and
  // neither the later groups nor the summary are printed.
  const Case cases[] = {
      {"all pass, with a skip", {{checks("scene look:", {true, true}), skip}, nullptr}, 0,
       "scene look:\n  [ OK ] check 0\n  [ OK ] check 1\n  [skip] tar is missing\n\nall checks passed\n"},
      {"three failures across groups", {{checks("", {false, true}), checks("", {false, false})}, nullptr}, 1,
       "  [FAIL] check 0\n  [ OK ] check 1\n  [FAIL] check 0\n  [FAIL] check 1\n\n3 check(s) FAILED\n"},
      {"one failure", {{checks("", {false})}, nullptr}, 1, "  [FAIL] check 0\n\n1 check(s) FAILED\n"},
      {"an exception ends the run", {{checks("", {false}), boom, checks("never", {true})}, nullptr}, 2,
       "  [FAIL] check 0\nEXCEPTION: boom\n"},
      {"no GPU after the CPU groups", {{checks("", {true})}, noGpu}, 2,
       "  [ OK ] check 0\nEXCEPTION: No Vulkan GPU found. Update the graphics driver.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(c.plan);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.output, c.output);
  }
}

TEST(SelfTestRunner, ReadWholeFileKeepsEveryByte) {
  const std::filesystem::path dir = std::filesystem::path(selfTestTempFolder()) / "vesk_selftest_runner_test";
  std::filesystem::create_directories(dir);
  // The length is given because the text holds a NUL: without it the string would end after "a".
  // The six bytes also include \r\n and 0xff, which a text-mode or character-set conversion could
  // change.
  const std::string binary("a\0b\r\n\xff", 6);
  std::ofstream((dir / "binary").string(), std::ios::binary) << binary;
  std::ofstream((dir / "empty").string(), std::ios::binary).close();
  EXPECT_EQ(readWholeFile((dir / "binary").string()), binary);
  EXPECT_EQ(readWholeFile((dir / "empty").string()), "");
  // A missing file reads as an empty string, so a caller can't tell it from an empty file by the
  // result.
  EXPECT_EQ(readWholeFile((dir / "missing").string()), "");
  std::filesystem::remove_all(dir);
}

TEST(SelfTestRunner, FixtureFoldersAreFreshAndGoWithTheirGroup) {
  namespace fs = std::filesystem;
  const std::string name = "vesk_selftest_runner_plant";
  const fs::path plain = fs::path(selfTestTempFolder()) / name;
  // Clears what an interrupted run may have left. A leftover link is removed itself, without
  // touching the folder it points to.
  fs::remove_all(plain);
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool plainName;  // the folder gets the group's own name
  };
  for (const Case& c : {Case{"nothing there", [] {}, true},
                        // Never written through, nor taken as the group's own.
                        Case{"a link to another folder", [&] { fs::create_directory_symlink("/", plain); }, false},
                        Case{"a file", [&] { std::ofstream(plain) << "x"; }, false}}) {
    SCOPED_TRACE(c.what);
    c.plant();
    std::string first, second;
    {
      const SelfTestFolder a(name);
      // Made while the first folder still exists, so the plain name is taken in all three cases
      // and this one needs a "_" suffix.
      const SelfTestFolder b(name);
      first = a.path();
      second = b.path();
      EXPECT_EQ(first == plain.string(), c.plainName) << first;
      EXPECT_NE(first, second);
      EXPECT_EQ(fs::path(second).filename().string().rfind(name + "_", 0), 0u) << second;
      EXPECT_TRUE(fs::is_directory(first));
      EXPECT_FALSE(fs::is_symlink(first));
      EXPECT_TRUE(fs::is_empty(first));
      // Leaves a file inside, so the clean-up at the end of the scope has to remove a folder that
      // isn't empty.
      std::ofstream(a.file("kept.txt")) << "x";
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    // What was planted stands as it was.
    EXPECT_EQ(fs::exists(fs::symlink_status(plain)), !c.plainName);
    fs::remove(plain);
  }
}

TEST(SelfTestRunner, LinesReachTheOutputAsTheyArePrinted) {
  const std::string file = (std::filesystem::path(selfTestTempFolder()) /
                            ("vesk_selftest_runner_lines_" + std::to_string(::getpid())))
                               .string();
  // Text already buffered must go to the real stdout before descriptor 1 changes, or it would land
  // in the file and be compared.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ::dup2(out, 1);
  ::close(out);
  // What a crash inside the group would leave behind.
  std::string written;
  const SelfTestPlan plan{{{"header:", [&] {
                              reportCheck(true, "first");
                              reportSkip("second");
                              // Read from inside the group, before runSelfTest can flush at its
                              // end. Stdout to a regular file is normally fully buffered, so the
                              // lines are here only if they were flushed as they were printed.
                              written = readWholeFile(file);
                            }}},
                          nullptr};
  runSelfTest(plan);
  // Pushes the summary into the file before descriptor 1 is restored; otherwise it would come out
  // on the real stdout.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::remove(file.c_str());
  EXPECT_EQ(written, "header:\n  [ OK ] first\n  [skip] second\n");
}

TEST(SelfTestRunner, EveryGpuGroupIsInThePlan) {
  std::vector<std::string> headers;
  for (const GpuSelfTestGroup& group : defaultGpuSelfTestGroups()) headers.push_back(group.header);
  // A new GPU group has to raise this count. It is an ASSERT because the lines below index the
  // list.
  ASSERT_EQ(headers.size(), 8u);
  // The training masks come first, with no header of their own.
  EXPECT_EQ(headers[0], "");
  EXPECT_EQ(headers[1], "scan");
  EXPECT_EQ(headers[2], "radix sort");
}

}  // namespace
}  // namespace vesk
