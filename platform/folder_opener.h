#pragma once

#include <string>

namespace vesk {

// Shows a folder in the desktop's file manager through xdg-open, started from an argument
// vector and not waited for. Throws SpawnError when xdg-open cannot be started.
void openFolderInFileManager(const std::string& folder);

}  // namespace vesk
