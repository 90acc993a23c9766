#pragma once

#include <string>
#include <vector>

namespace vesk {

// True when the name holds a line feed or a carriage return, which no line-based list that
// COLMAP reads can carry.
bool hasLineBreak(const std::string& name);

// Writes a list for COLMAP: one name per line, each ended by a line feed, through a temporary
// file beside it; creates the folder. Throws Error for a name that holds a line break (nothing
// is written then) and when the file cannot be written.
void writeImageList(const std::string& path, const std::vector<std::string>& names);

}  // namespace vesk
