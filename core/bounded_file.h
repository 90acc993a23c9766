#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// The whole of a small file the system reads at once (project.json, batch.json). Only a regular
// file is opened, links followed: a FIFO would block the caller (the MCP server among them) and a
// device would be read without end. Reads up to the file's size, which must be at most maxBytes.
// nullopt when there is no such file or it cannot be opened. Throws Error
// "<name> could not be read: it is not a regular file." or
// "<name> could not be read: it is larger than <maxBytes in MB> MB, far more than any <holder> holds."
std::optional<std::string> readBoundedFile(const std::string& utf8Path, const std::string& name,
                                           std::uint64_t maxBytes, const std::string& holder);

}  // namespace vesk
