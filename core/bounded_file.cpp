/*
 * Checks the path's type first, then opens the file, compares its size with the limit and only
 * then allocates the buffer, so an oversized file costs no memory.
 */
#include "core/bounded_file.h"

#include "core/text.h"
#include "platform/error.h"
#include "platform/read_only_file.h"

#include <filesystem>
#include <system_error>

namespace vesk {

std::optional<std::string> readBoundedFile(const std::string& utf8Path, const std::string& name,
                                           std::uint64_t maxBytes, const std::string& holder) {
  namespace fs = std::filesystem;
  // With an error code, a failed lookup becomes a status instead of an exception.
  std::error_code error;
  // Asked before opening: opening a FIFO for reading waits for a writer.
  const fs::file_status status = fs::status(pathFromUtf8(utf8Path), error);
  if (!fs::exists(status)) return std::nullopt;
  if (!fs::is_regular_file(status)) throw Error(name + " could not be read: it is not a regular file.");
  const ReadOnlyFile file(utf8Path);
  if (!file.isOpen()) return std::nullopt;
  if (file.size() > maxBytes)
    throw Error(name + " could not be read: it is larger than " + std::to_string(maxBytes >> 20) +
                " MB, far more than any " + holder + " holds.");
  std::string bytes(static_cast<std::size_t>(file.size()), '\0');
  // The file may have shrunk since its size was taken, so the string is cut to the bytes that
  // arrived.
  bytes.resize(file.readAt(0, bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace vesk
