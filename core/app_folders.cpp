/*
 * Every path is built by joining a fixed name to a folder that the platform layer looks up on each
 * call. The settings path goes through the application folder, so asking for it also creates that
 * folder. The console program's path is derived from the running executable, and the memory
 * figures pass straight through.
 */
#include "core/app_folders.h"

#include "platform/error.h"
#include "platform/memory_status.h"
#include "platform/system_folders.h"

#include <filesystem>
#include <system_error>

namespace vesk {
namespace {

std::string parentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  // "/opt/app/bin" gives "/opt/app", while "/app" gives "/" rather than an empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string appDataDir() {
  std::string base = configHomeDir();
  if (base.empty()) base = userTempDir();
  if (base.empty())
    throw std::filesystem::filesystem_error(
        "temp_directory_path", std::make_error_code(std::errc::permission_denied));
  const std::string folder = base + "/Quillane";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::string preferencesPath() { return appDataDir() + "/settings.json"; }

std::string packageFamilyName() { return ""; }

std::string executableDir() { return parentFolder(executablePath()); }

std::string cliExecutablePath() { return executableDir() + "/QuillaneCLI"; }

std::string temporaryDir() {
  const std::string folder = userTempDir();
  if (folder.empty())
    throw Error("The temporary folder " + userTempDirPath() +
                " could not be made private to this user: it is not a folder, or it belongs to "
                "someone else. Remove it, or set TMPDIR to a folder of your own, and try again.");
  return folder;
}

std::uint64_t totalPhysicalMemory() { return physicalMemoryBytes(); }

// Process id 0 stands for the calling process here.
std::uint64_t processMemoryUse() { return privateMemoryBytes(0); }

}  // namespace vesk
