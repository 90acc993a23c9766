/*
 * Refuses names that a line-based list cannot hold and writes the others to disk in two steps, so
 * that a reader meets the old list or the complete new one. hasLineBreak makes the decision, and
 * shownName only makes a refused name printable.
 */
#include "solve/image_list.h"

#include "platform/error.h"
#include "core/text.h"

#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

// The name as one line of a message: its line breaks written as \n and \r.
std::string shownName(const std::string& name) {
  std::string shown;
  for (const char c : name) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

bool hasLineBreak(const std::string& name) {
  return name.find_first_of("\r\n") != std::string::npos;
}

void writeImageList(const std::string& path, const std::vector<std::string>& names) {
  // Every name is tested before the disk is touched, so a bad last name still leaves an existing
  // list as it was.
  for (const std::string& name : names) {
    if (hasLineBreak(name)) {
      throw Error("The image name \"" + shownName(name) +
                  "\" holds a line break, which COLMAP's image lists cannot carry. Rename the "
                  "file and prepare the frames again.");
    }
  }
  namespace fs = std::filesystem;
  const fs::path target = pathFromUtf8(path);
  const fs::path temporary = pathFromUtf8(path + ".tmp");
  std::error_code error;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const std::string& name : names) out << name << '\n';
    // Buffered bytes may fail only when they are flushed, so the stream is tested after this. The
    // inner scope then closes the file before the rename.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temporary, error);
      throw Error("Could not write " + path + " (disk full?)");
    }
  }
  fs::rename(temporary, target, error);
  if (error) {
    fs::remove(temporary, error);
    throw Error("Could not write " + path + " (disk full?)");
  }
}

}  // namespace vesk
