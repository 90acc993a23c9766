#pragma once

#include <string>

namespace vesk {

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// <home>/.config; empty when no home folder can be found.
std::string configHomeDir();

// $HOME when it is an absolute path, else the password database's entry; empty when neither.
std::string homeDir();

// The running executable's full path, from /proc/self/exe; empty when it cannot be read.
std::string executablePath();

// This user's own temporary folder, <$TMPDIR or /tmp>/quillane-<uid>, created with mode 0700.
// Empty when it cannot be made safe: it is not a real folder, or it belongs to someone else.
std::string userTempDir();
// The path userTempDir() uses, without making it.
std::string userTempDirPath();

}  // namespace vesk
