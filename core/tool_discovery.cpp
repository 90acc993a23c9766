/*
 * Probes the file system for external programs, going from the most specific place to the most
 * general and returning the first hit. Each finder tries the user's path, then the program's own
 * folder, then PATH through findOnPath; findColmap goes on to the installation roots. COLMAP
 * candidates pass through colmapInstallAt or colmapFromUserPath, which also collect the folders
 * the child needs on its PATH. An empty executable means "not here" between these functions, so a
 * user's path that leads nowhere lets the search continue. Results depend on the disk and the
 * environment at the time of the call.
 */
#include "core/tool_discovery.h"

#include "core/app_folders.h"
#include "platform/spawned_child.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The error-code overload turns an unreadable or missing path into false instead of an exception,
// so one bad place does not end the search.
bool isFolder(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && fs::is_directory(path, ignored);
}

bool isRegularFile(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && fs::is_regular_file(path, ignored);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Normalizing first resolves "." and ".." in the text alone, without following links, so the
// parent is taken from the tidied path.
std::string parentOf(const std::string& path) {
  return fs::path(path).lexically_normal().parent_path().string();
}

std::string folderOf(const std::string& file) { return fs::path(file).parent_path().string(); }

void addIfFolder(std::vector<std::string>& folders, const std::string& folder) {
  if (isFolder(folder)) folders.push_back(folder);
}

}  // namespace

ToolSearchPlaces ToolSearchPlaces::ofThisInstallation() {
  return {executableDir(), {"/opt"}};
}

const std::vector<std::string>& executableSuffixes() {
  static const std::vector<std::string> suffixes = {""};
  return suffixes;
}

// Treats the folder as the root of an installation. The source is set only on success, and a
// failed probe returns a wholly empty location.
ToolLocation colmapInstallAt(const std::string& folder, const std::string& source) {
  ToolLocation location;
  // bin/colmap is tried first, so it wins when a folder holds both.
  for (const char* candidate : {"bin/colmap", "colmap"}) {
    const std::string path = join(folder, candidate);
    if (isExecutableFile(path)) {
      location.executable = path;
      break;
    }
  }
  if (location.executable.empty()) return location;
  // The order is that of the child's PATH: lib, bin, then the root. Folders that do not exist are
  // left out.
  addIfFolder(location.pathFolders, join(folder, "lib"));
  addIfFolder(location.pathFolders, join(folder, "bin"));
  addIfFolder(location.pathFolders, folder);
  location.source = source;
  return location;
}

// Accepts three shapes of path: a folder is searched as an installation, a script leads to the
// installation around it, and an executable is taken as it is.
ToolLocation colmapFromUserPath(const std::string& path, const std::string& source) {
  if (path.empty()) return {};
  if (isFolder(path)) return colmapInstallAt(path, source);
  if (!isRegularFile(path)) return {};
  const std::string extension = fs::path(path).extension().string();
  // The script itself is never returned; its folder is searched for the real program instead. This
  // comes before the executable test, so the script needs no execute permission. The endings match
  // in lower case only.
  if (extension == ".bat" || extension == ".cmd") return colmapInstallAt(folderOf(path), source);
  if (!isExecutableFile(path)) return {};
  ToolLocation location;
  location.executable = path;
  const std::string folder = folderOf(path);
  // Assumes the usual layout with lib beside the program's folder: for /usr/local/bin/colmap this
  // adds /usr/local/lib and then /usr/local/bin, where they exist.
  addIfFolder(location.pathFolders, join(parentOf(folder), "lib"));
  addIfFolder(location.pathFolders, folder);
  location.source = source;
  return location;
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::vector<std::string> folders;
  const std::string text = path;
  std::size_t begin = 0;
  // begin may equal the length, which yields one last empty piece after a trailing ':'. Setting it
  // to end + 1 then passes the length and ends the loop: for "/usr/bin:/bin" it takes the values
  // 0, 9 and 14, and 14 exceeds the length of 13.
  while (begin <= text.size()) {
    std::size_t end = text.find(':', begin);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(begin, end - begin);
    // Empty and relative pieces name folders relative to wherever we happen to be: skipped.
    if (!piece.empty() && piece[0] == '/') {
      for (const std::string& suffix : executableSuffixes()) {
        const std::string candidate = join(piece, name + suffix);
        if (isExecutableFile(candidate)) return candidate;
      }
    }
    begin = end + 1;
  }
  return "";
}

// The order of the blocks is the order of preference, and each returns only when an executable was
// found. Every result carries the label of the stage that found it.
ToolLocation findColmap(const std::string& userPath, const ToolSearchPlaces& places) {
  if (ToolLocation user = colmapFromUserPath(userPath, "settings"); !user.executable.empty())
    return user;
  if (!places.programFolder.empty()) {
    // The third place is a sibling of the program's folder: for /apps/vesk/bin it is
    // /apps/vesk/colmap.
    for (const std::string& folder : {join(places.programFolder, "tools/colmap"),
                                      join(places.programFolder, "colmap"),
                                      join(parentOf(places.programFolder), "colmap")}) {
      if (ToolLocation bundled = colmapInstallAt(folder, "bundled"); !bundled.executable.empty())
        return bundled;
    }
  }
  for (const char* name : {"colmap", "COLMAP"}) {
    const std::string found = findOnPath(name);
    if (found.empty()) continue;
    // Going through colmapFromUserPath again fills in the lib and program folders, which the bare
    // path from findOnPath lacks.
    if (ToolLocation onPath = colmapFromUserPath(found, "PATH"); !onPath.executable.empty())
      return onPath;
  }
  for (const std::string& root : places.installRoots) {
    std::error_code error;
    fs::directory_iterator entries(root, error);
    // A root that is missing or cannot be opened is passed over, and the next one is tried.
    if (error) continue;
    for (const fs::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 is a prefix test, so "colmap-dev" and "COLMAP" qualify but
      // "my-colmap" and "Colmap" do not. A match without an executable inside does not stop the
      // loop.
      if (name.rfind("COLMAP", 0) != 0 && name.rfind("colmap", 0) != 0) continue;
      if (ToolLocation installed = colmapInstallAt(entry.path().string(), "installed");
          !installed.executable.empty())
        return installed;
    }
  }
  return {};
}

ToolLocation findTool(const std::string& name, const std::string& userPath,
                      const ToolSearchPlaces& places) {
  ToolLocation location;
  if (!userPath.empty()) {
    // An existing file that is not executable leaves the location empty, so the search moves on to
    // the bundled copies.
    if (isRegularFile(userPath)) {
      if (isExecutableFile(userPath)) location.executable = userPath;
    } else if (isFolder(userPath)) {
      for (const std::string& suffix : executableSuffixes()) {
        for (const std::string& candidate :
             {join(userPath, name + suffix), join(userPath, "bin/" + name + suffix)}) {
          // The emptiness test keeps the first hit, so a program directly in the folder wins over
          // one in its bin folder.
          if (location.executable.empty() && isExecutableFile(candidate))
            location.executable = candidate;
        }
      }
    }
    if (!location.executable.empty()) {
      location.source = "settings";
      return location;
    }
  }
  if (!places.programFolder.empty()) {
    for (const std::string& suffix : executableSuffixes()) {
      for (const std::string& candidate :
           {join(places.programFolder, name + suffix),
            join(places.programFolder, "tools/" + name + suffix),
            join(places.programFolder, "tools/ffmpeg/" + name + suffix)}) {
        if (isExecutableFile(candidate)) return {candidate, {}, "bundled"};
      }
    }
  }
  if (std::string found = findOnPath(name); !found.empty()) return {found, {}, "PATH"};
  return {};
}

ToolLocation findFfmpeg(const std::string& userPath, const ToolSearchPlaces& places) {
  return findTool("ffmpeg", userPath, places);
}

// A setting that names no regular file is passed over silently in favour of the shipped copy.
std::string vocabTreePath(const std::string& setting, const ToolSearchPlaces& places) {
  if (isRegularFile(setting)) return setting;
  if (!places.programFolder.empty()) {
    const std::string shipped = join(places.programFolder, "tools/colmap/vocab_tree.bin");
    if (isRegularFile(shipped)) return shipped;
  }
  return "";
}

}  // namespace vesk
