#include "selfcheck/selfcheck_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  const std::string binary("a\0b\r\n\xff", 6);
  std::ofstream((dir / "binary").string(), std::ios::binary) << binary;
  std::ofstream((dir / "empty").string(), std::ios::binary).close();
  EXPECT_EQ(readWholeFile((dir / "binary").string()), binary);
  EXPECT_EQ(readWholeFile((dir / "empty").string()), "");
  EXPECT_EQ(readWholeFile((dir / "missing").string()), "");
  std::filesystem::remove_all(dir);
}

TEST(SelfTestRunner, FixtureFoldersAreFreshAndGoWithTheirGroup) {
  const std::filesystem::path temp = selfTestTempFolder();
  // A link planted under a group's plain name is never written through.
  const std::filesystem::path planted = temp / "vesk_selftest_runner_plant";
  std::filesystem::remove_all(planted);
  std::filesystem::create_directory_symlink("/", planted);
  std::string first, second;
  {
    const SelfTestFolder a("vesk_selftest_runner_plant");
    const SelfTestFolder b("vesk_selftest_runner_plant");
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    EXPECT_EQ(std::filesystem::path(first).filename().string().rfind("vesk_selftest_runner_plant_", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_FALSE(std::filesystem::is_symlink(first));
    EXPECT_TRUE(std::filesystem::is_empty(first));
    std::ofstream(a.file("kept.txt")) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  std::filesystem::remove(planted);
}

}  // namespace
}  // namespace vesk
