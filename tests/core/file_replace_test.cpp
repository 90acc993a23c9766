/*
 * Checks replaceFile(), which writes the new content to a file named after the target plus a
 * suffix and then renames it over the target. The first test covers success with ready bytes and
 * with a streaming body. The others make one step fail and check what remains of the old target,
 * whether the temporary file stays, and which exception and wording the caller gets.
 */
#include "core/file_replace.h"

#include "platform/error.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;
using testsupport::writeBytes;

class FileReplaceTest : public testsupport::TempFolderTest {};

TEST_F(FileReplaceTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const std::string nested = path("a/b/c.bin");
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "x".
  const std::string bytes("x\0y\r\n", 5);
  replaceFile(nested, bytes, {.suffix = ".part", .makeFolder = true});
  EXPECT_EQ(readBytes(nested), bytes);

  // The first call has made the folders, so this one does without makeFolder.
  replaceFile(nested, [](std::ostream& out) { out << "streamed"; }, {.suffix = ".part"});
  EXPECT_EQ(readBytes(nested), "streamed");
  EXPECT_FALSE(fs::exists(nested + ".part"));
}

TEST_F(FileReplaceTest, AFailureKeepsTheOldFile) {
  enum class Fault { open, write, rename };
  struct Case {
    const char* name;
    Fault step;
    bool keep;          // keepFailedWrite for a write, keepUnrenamed for a rename
    const char* start;  // the message is start + target + end, or begins so for a rename
    const char* end;
    bool temporaryStays;
  };
  for (const Case& c :
       {Case{"open", Fault::open, false, "Could not write ", "", false},
        Case{"full", Fault::write, false, "Could not write ", " (disk full?)", false},
        Case{"fullKept", Fault::write, true, "Could not write ", " (disk full?)", true},
        Case{"rename", Fault::rename, true, "Could not replace ", ": ", true},
        Case{"renameDropped", Fault::rename, false, "Could not replace ", ": ", false}}) {
    SCOPED_TRACE(c.name);
    std::string target = path(std::string(c.name) + ".bin");
    FileReplace how{.suffix = ".tmp"};
    if (c.step == Fault::open) {
      target = path(std::string(c.name) + "/missing/file.bin");  // no folder, none made
    } else if (c.step == Fault::write) {
      writeBytes(target, "old");
      // Writing to /dev/full fails as on a full disk. The link sits at the temporary file's name,
      // so the content is sent there while the target stays untouched.
      fs::create_symlink("/dev/full", target + ".tmp");
      how.keepFailedWrite = c.keep;
    } else {
      // The write succeeds here and only the rename fails, so the complete temporary file is what
      // keepUnrenamed decides about.
      fs::create_directories(fs::path(target) / "inside");  // a file cannot replace a full folder
      how.keepUnrenamed = c.keep;
    }
    try {
      replaceFile(target, "new", how);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      const std::string expected = c.start + target + c.end;
      const std::string text = e.what();
      // A failed rename adds the system's reason, so only the beginning is compared, and some text
      // must follow it.
      if (c.step == Fault::rename) {
        EXPECT_TRUE(text.starts_with(expected) && text.size() > expected.size()) << text;  // + the reason
      } else {
        EXPECT_EQ(text, expected);
      }
    }
    // symlink_status looks at the link itself, so a link left behind counts as the temporary file
    // whatever it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(target + ".tmp")), c.temporaryStays);
    if (c.step == Fault::write) {
      EXPECT_EQ(readBytes(target), "old");
    } else if (c.step == Fault::rename) {
      EXPECT_TRUE(fs::is_directory(fs::path(target) / "inside"));
      // A dropped temporary file is expected to read as an empty string, a kept one as the full
      // new content.
      EXPECT_EQ(readBytes(target + ".tmp"), c.keep ? "new" : "");
    }
  }
}

TEST_F(FileReplaceTest, TheCallerWordsTheFailure) {
  // A name in the target's path is not filled in again.
  const std::string target = path("{reason}.bin");
  fs::create_directories(fs::path(target) / "inside");
  try {
    // {temporary} stands for the target plus the suffix and {path} for the target. The target's
    // own name contains "{reason}", which must come out unchanged.
    replaceFile(target, "new", {.suffix = ".part", .renameFailed = "Cannot save {temporary} ({path})"});
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot save " + target + ".part (" + target + ")");
  }

  // The COLMAP writers report a failed rename as the file-system error.
  try {
    // Setting renameOperation changes the exception from Error to filesystem_error, which carries
    // the temporary file as its first path and the target as its second.
    replaceFile(target, "new", {.suffix = ".part", .renameOperation = "rename"});
    ADD_FAILURE() << "no failure";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), fs::path(target + ".part"));
    EXPECT_EQ(e.path2(), fs::path(target));
  }
}

TEST_F(FileReplaceTest, ABodyThatThrowsRemovesTheTemporaryFile) {
  const std::string target = path("scene.ply");
  writeBytes(target, "old");
  const auto body = [](std::ostream& out) {
    out << "half";
    throw std::logic_error("stopped");
  };
  // keepFailedWrite is set and the temporary file must still go: the option covers a failed write,
  // not a body that throws. The body's exception has to arrive with its own type.
  EXPECT_THROW(replaceFile(target, body, {.suffix = ".partial", .keepFailedWrite = true}), std::logic_error);
  EXPECT_EQ(readBytes(target), "old");
  EXPECT_FALSE(fs::exists(target + ".partial"));
}

}  // namespace
}  // namespace vesk
