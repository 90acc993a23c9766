#pragma once

// A fresh folder for each test, and the byte helpers the file tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vesk::testsupport {

// Made under the system's temporary folder before each test, named after the test and this
// process (programs of other builds may run the same test at once), removed after it.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// The whole file; empty when it cannot be read.
std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);

}  // namespace vesk::testsupport
