#pragma once

// Runs the real COLMAP program for tests that let it judge or make their fixtures.

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::colmaptest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& tag);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ColmapRun {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

bool colmapAvailable();

// Starts colmap from an argument vector (no shell), offscreen, with its glog files kept in
// logFolder rather than the shared temporary folder.
ColmapRun runColmap(const std::vector<std::string>& arguments,
                    const std::filesystem::path& logFolder);

}  // namespace vesk::colmaptest
