/*
 * Checks where the settings and temporary folders end up, how the program finds its own
 * executable, and that the memory figures are plausible. The folder tests point environment
 * variables at a fresh directory through ScopedEnv, call the function, and then inspect the file
 * system, because the calls are expected to create the folders as well as name them.
 */
#include "core/app_folders.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable changes, since the pointer from getenv may not
    // survive setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, because an empty value is not the same as
    // none.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object. The tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class AppFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "folders-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer, and pattern
    // holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AppFolders, ApplicationFolderFollowsTheConfigHome) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"config home", (dir_ / "cfg").string(), (dir_ / "home").string(), dir_ / "cfg" / "Quillane"},
      {"no config home", std::nullopt, (dir_ / "home").string(),
       dir_ / "home" / ".config" / "Quillane"},
      {"relative config home is ignored", "relative/cfg", (dir_ / "home").string(),
       dir_ / "home" / ".config" / "Quillane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both objects live for one pass of the loop, so the variables are back to their old values
    // before the next case starts.
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(appDataDir(), c.expected.string());
    // Nothing exists below dir_ at the start, so the first case passes only if the missing parent
    // "cfg" is created too.
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
}

TEST_F(AppFolders, TemporaryFolderIsPrivate) {
  ScopedEnv tmp("TMPDIR", dir_.string());
  const std::string folder = temporaryDir();
  EXPECT_EQ(folder, (dir_ / ("quillane-" + std::to_string(::getuid()))).string());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(folder.c_str(), 0777);  // loosened by someone: tightened again
  temporaryDir();
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(AppFolders, TemporaryFolderRefusesAPlantedLink) {
  ScopedEnv tmp("TMPDIR", dir_.string());
  fs::create_directory(dir_ / "elsewhere");
  // The link has the very name temporaryDir() would use and leads to a real folder, so a check
  // that follows links would accept it.
  fs::create_directory_symlink(dir_ / "elsewhere",
                               dir_ / ("quillane-" + std::to_string(::getuid())));
  EXPECT_THROW(temporaryDir(), Error);
}

TEST(ExecutableDir, HoldsTheRunningProgram) {
  // /proc/self/exe is a link to the running binary, and canonical() resolves it to the real path.
  const fs::path self = fs::canonical("/proc/self/exe");
  EXPECT_EQ(executableDir(), self.parent_path().string());
  EXPECT_EQ(cliExecutablePath(), (self.parent_path() / "QuillaneCLI").string());
}

TEST(MemoryFigures, AreReadFromTheSystem) {
  EXPECT_GT(totalPhysicalMemory(), 0u);
  EXPECT_GT(processMemoryUse(), 0u);
  EXPECT_LT(processMemoryUse(), totalPhysicalMemory());
}

}  // namespace
}  // namespace vesk
