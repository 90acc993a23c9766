#pragma once

#include <cstdint>
#include <string>

// The folders that belong to the installation and to the user, and the memory figures of the
// status bar. Nothing is cached: every call looks again, so a test may point XDG_CONFIG_HOME
// elsewhere before it calls.
namespace vesk {

// The application folder, created if missing (a failure is ignored): $XDG_CONFIG_HOME/Quillane,
// else ~/.config/Quillane, else Quillane in this user's temporary folder. Holds settings.json,
// "logs" and "crashes". Throws std::filesystem::filesystem_error ("temp_directory_path") when
// not even a safe temporary folder exists.
std::string appDataDir();

// settings.json in the application folder.
std::string preferencesPath();

// Packaged-app identity; a Linux process never has one, so this is always empty.
std::string packageFamilyName();

// The folder of the running executable, from /proc/self/exe; empty when it cannot be read.
std::string executableDir();

// Where the console program QuillaneCLI can be started: beside the running executable.
std::string cliExecutablePath();

// This user's own temporary folder (mode 0700), used instead of the shared one. Throws Error
// when it cannot be made private.
std::string temporaryDir();

// Installed physical memory and the private memory this process uses, in bytes; 0 on failure.
std::uint64_t totalPhysicalMemory();
std::uint64_t processMemoryUse();

}  // namespace vesk
