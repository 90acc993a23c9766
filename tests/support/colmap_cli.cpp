/*
 * Finds colmap on PATH, runs it as a child process and returns its exit code together with all it
 * printed. A run builds argument and environment vectors, points both output streams at a file in
 * the log folder, waits for the child to end and only then reads that file back. Scratch folders
 * are named from the process id and a counter shared by the whole process, so test programs
 * running side by side do not meet.
 */
#include "tests/support/colmap_cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vesk::colmaptest {

namespace {

std::atomic<int> scratchCounter{0};

std::string findColmap() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / "colmap";
    // An empty PATH entry, which shells take as the current folder, is skipped.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& tag) {
  path_ = std::filesystem::temp_directory_path() /
          (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(scratchCounter++));
  // Process ids come round again, so a killed run may have left a folder of this name.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  // The overload with an error code does not throw; an exception leaving a destructor would end
  // the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool colmapAvailable() { return !findColmap().empty(); }

ColmapRun runColmap(const std::vector<std::string>& arguments,
                    const std::filesystem::path& logFolder) {
  ColmapRun run;
  const std::string program = findColmap();
  if (program.empty()) {
    run.output = "colmap not found on PATH";
    return run;
  }
  std::filesystem::create_directories(logFolder);
  const std::filesystem::path outputFile = logFolder / "output.txt";

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited values are dropped first, because with two entries of one name a lookup usually
    // finds the earlier one.
    if (entry.rfind("GLOG_log_dir=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
    environment.push_back(entry);
  }
  environment.push_back("GLOG_log_dir=" + logFolder.string());
  environment.push_back("QT_QPA_PLATFORM=offscreen");

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argvPointers, envPointers;
  // These pointers reach into the strings, so argv and environment must not change from here until
  // the spawn.
  for (std::string& a : argv) argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);
  for (std::string& e : environment) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in the order added: stderr must be copied after stdout has become the file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.output = "could not start colmap";
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal gives -1, like one that did not start.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(outputFile);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

}  // namespace vesk::colmaptest
