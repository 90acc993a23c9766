#pragma once

#include <string>
#include <vector>

// Decides which COLMAP and ffmpeg the system runs: the user's choice, the installation's own
// copies, PATH, then (COLMAP only) installations under /opt. Nothing runs the tools here and
// nothing is cached; not finding one is an empty result, never an error.
namespace vesk {

struct ToolLocation {
  std::string executable;                // full path of the program; empty when nothing was found
  std::vector<std::string> pathFolders;  // put in front of the child's PATH (COLMAP only)
  std::string source;                    // "settings", "bundled", "PATH" or "installed"
};

// Where the search looks besides the user's path and PATH.
struct ToolSearchPlaces {
  std::string programFolder;              // the installation: its "tools" folder is searched
  std::vector<std::string> installRoots;  // their COLMAP* and colmap* entries are installations
  // The running program's folder and /opt.
  static ToolSearchPlaces ofThisInstallation();
};

// The endings tried after a tool's name; on Linux only the bare name.
const std::vector<std::string>& executableSuffixes();

ToolLocation findColmap(const std::string& userPath,
                        const ToolSearchPlaces& places = ToolSearchPlaces::ofThisInstallation());
ToolLocation findFfmpeg(const std::string& userPath,
                        const ToolSearchPlaces& places = ToolSearchPlaces::ofThisInstallation());
ToolLocation findTool(const std::string& name, const std::string& userPath,
                      const ToolSearchPlaces& places = ToolSearchPlaces::ofThisInstallation());

// The first executable regular file of that name in an absolute folder of PATH; empty if none.
std::string findOnPath(const std::string& name);

// The vocabulary-tree file: the setting when it names a file, else the installation's copy,
// else empty.
std::string vocabTreePath(const std::string& setting,
                          const ToolSearchPlaces& places = ToolSearchPlaces::ofThisInstallation());

// A COLMAP installation folder: its executable (bin/colmap or colmap) and its lib and bin folders.
ToolLocation colmapInstallAt(const std::string& folder, const std::string& source);
// A folder, an executable or a start-up script that stands for a COLMAP installation.
ToolLocation colmapFromUserPath(const std::string& path, const std::string& source);

}  // namespace vesk
