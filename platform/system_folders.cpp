/*
 * Finds per-user folders and the running program's path from environment variables, the password
 * database and /proc. A relative environment value is treated like an unset one, so the next
 * source is tried. Lookups that fail give an empty string, which callers have to test for.
 */
#include "platform/system_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vesk {
namespace {

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return value;
  return "";
}

}  // namespace

std::string homeDir() {
  std::string home = absoluteEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "";
}

std::string configHomeDir() {
  std::string config = absoluteEnv("XDG_CONFIG_HOME");  // relative values are ignored
  if (!config.empty()) return config;
  const std::string home = homeDir();
  return home.empty() ? "" : home + "/.config";
}

std::string executablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) return "";
    // readlink() cuts a long path silently, so a result that fills the buffer may be incomplete:
    // 4096 bytes in 4096 leads to another try with 8192.
    if (static_cast<std::size_t>(got) < buffer.size()) return std::string(buffer.data(), got);
    buffer.resize(buffer.size() * 2);
  }
}

std::string userTempDirPath() {
  std::string base = absoluteEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/quillane-" + std::to_string(::getuid());
}

std::string userTempDir() {
  const uid_t uid = ::getuid();
  const std::string folder = userTempDirPath();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  // A shared folder such as /tmp lets others plant a link or a folder of their own here first.
  struct stat info {};
  // lstat() does not follow links, so a symbolic link under this name fails the directory test
  // even when it points to this user's own folder.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid)
    return "";
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return "";
  return folder;
}

}  // namespace vesk
