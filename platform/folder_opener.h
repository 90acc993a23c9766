#pragma once

#include <string>

namespace vesk {

// Shows a folder in the desktop's file manager through xdg-open, started from an argument
// vector and not waited for. Throws SpawnError when xdg-open cannot be started.
void openFolderInFileManager(const std::string& folder);

// Opens a web address (http:// or https://) in the desktop's browser through xdg-open, as one
// argument and not waited for. Throws Error for anything else, SpawnError when xdg-open cannot
// be started.
void openWebAddress(const std::string& address);

}  // namespace vesk
