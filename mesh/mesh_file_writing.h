#pragma once

#include <string>
#include <string_view>

namespace vesk::gs {

// Writes bytes to path + ".partial" and renames that over path. Failures throw "cannot write "
// + path (+ ": " and the reason when the rename fails); the old target stays whole.
void writeMeshFile(const std::string& path, std::string_view bytes);

}  // namespace vesk::gs
