#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vesk {

// How a file is replaced: the new content goes to a temporary file beside it, then one rename
// puts it in place. The target is never removed first, so every failure leaves the old file whole.
struct FileReplace {
  std::string suffix;            // appended to the target's name, e.g. ".tmp"
  bool makeFolder = false;       // creates the target's missing folders first
  bool keepFailedWrite = false;  // the temporary file of a failed write stays for a look
  bool keepUnrenamed = true;     // a finished temporary file whose rename failed stays
  // The texts of the Error thrown; "{path}" is the target, "{temporary}" the temporary file and
  // "{reason}" why the rename failed.
  std::string openFailed = "Could not write {path}";
  std::string writeFailed = "Could not write {path} (disk full?)";
  std::string renameFailed = "Could not replace {path}: {reason}";
  // When set, a failed rename throws std::filesystem_error of this operation instead.
  std::string renameOperation;
};

// Paths are UTF-8. Every write, the flush and the close are checked.
void replaceFile(const std::string& path, std::string_view bytes, const FileReplace& how);
// For a large body written straight to the stream. An exception from body removes the temporary
// file and passes on.
void replaceFile(const std::string& path, const std::function<void(std::ostream&)>& body,
                 const FileReplace& how);

}  // namespace vesk
