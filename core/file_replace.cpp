/*
 * Puts new content in place of a file by writing it to a temporary file and renaming that over the
 * target. The byte overload only wraps its data in a callback and passes it to the stream
 * overload, which does the work in a fixed order: open, body, flush, close, rename. The rename
 * comes last, after the stream has been checked, so a half-written file never takes the target's
 * name. Failures are reported with the texts of the options, their placeholders filled in.
 */
#include "core/file_replace.h"

#include "platform/error.h"
#include "core/text.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The text with its names filled in, in one pass: a path holding "{reason}" stays as it is.
std::string fill(const std::string& text, const std::string& path, const std::string& temporary,
                 const std::string& reason = "") {
  const std::pair<std::string_view, const std::string&> names[] = {
      {"{path}", path}, {"{temporary}", temporary}, {"{reason}", reason}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool named = false;
    for (const auto& [name, value] : names) {
      if (text.compare(i, name.size(), name) != 0) continue;
      out += value;
      // Steps over the placeholder in the input, not over the inserted value, so inserted text is
      // not scanned again.
      i += name.size();
      named = true;
      break;
    }
    if (!named) out += text[i++];
  }
  return out;
}

}  // namespace

void replaceFile(const std::string& path, std::string_view bytes, const FileReplace& how) {
  replaceFile(
      path,
      [&](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); },
      how);
}

void replaceFile(const std::string& path, const std::function<void(std::ostream&)>& body,
                 const FileReplace& how) {
  const std::string temporaryText = path + how.suffix;
  const fs::path target = pathFromUtf8(path);
  const fs::path temporary = pathFromUtf8(temporaryText);
  std::error_code ignored;
  // A folder that could not be made is not reported here; opening the temporary file then fails
  // and gives the error.
  if (how.makeFolder && target.has_parent_path()) fs::create_directories(target.parent_path(), ignored);

  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) throw Error(fill(how.openFailed, path, temporaryText));
  try {
    body(out);
  } catch (...) {
    out.close();
    fs::remove(temporary, ignored);
    throw;
  }
  out.flush();
  // Buffered bytes may meet a full disk only at the flush, so the state is taken after it.
  const bool written = static_cast<bool>(out);
  out.close();  // a failed close sets failbit
  if (!written || out.fail()) {
    if (!how.keepFailedWrite) fs::remove(temporary, ignored);
    throw Error(fill(how.writeFailed, path, temporaryText));
  }

  // POSIX rename replaces the target in one step; when it fails the target is as it was.
  std::error_code error;
  fs::rename(temporary, target, error);
  if (!error) return;
  // With the default options the finished content stays under the target's name plus the suffix.
  if (!how.keepUnrenamed) fs::remove(temporary, ignored);
  if (!how.renameOperation.empty()) throw fs::filesystem_error(how.renameOperation, temporary, target, error);
  throw Error(fill(how.renameFailed, path, temporaryText, error.message()));
}

}  // namespace vesk
