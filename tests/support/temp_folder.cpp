/*
 * Gives each test its own empty folder and reads and writes whole files as bytes.
 */
#include "tests/support/temp_folder.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vesk::testsupport {

namespace fs = std::filesystem;

void TempFolderTest::SetUp() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "vesk_" + std::string(test->test_suite_name()) + "_" + test->name() + "_" +
                     std::to_string(::getpid());
  // A slash left in the name would nest folders instead of naming one.
  std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests are "Suite/Name/0"
  dir_ = fs::temp_directory_path() / name;
  // Clears what an earlier run with the same process number may have left.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void TempFolderTest::TearDown() {
  std::error_code ignored;
  // The error code keeps a failed removal from throwing.
  fs::remove_all(dir_, ignored);
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes can be read back at
  // once.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace vesk::testsupport
