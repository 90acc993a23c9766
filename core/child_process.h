#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesk {

struct ProcessOptions {
  std::string workingDirectory;                    // the child's current folder; empty keeps ours
  std::map<std::string, std::string> environment;  // added to, or replacing, our environment
  std::vector<std::string> extraPath;              // folders put in front of the child's PATH
  std::atomic<bool>* cancel = nullptr;             // when it turns true the child is ended
};

struct ProcessResult {
  std::int32_t exitCode = -1;  // -1 until a child has run; minus the signal that killed it
  bool cancelled = false;      // ended through the cancel flag (exitCode is then 1)
  bool started = false;        // a child process was created
  std::string error;           // why no child could be started; empty otherwise
  std::vector<std::string> lastLines;  // the last output lines, at most 40, oldest first
};

// Runs an external program from an argument vector (no shell) and blocks until it has ended.
// Standard output and error arrive merged, split into lines at every line feed or carriage
// return (empty lines are dropped); onLine gets each line on the reader thread, so it must be
// quick, must not throw and must not wait for the caller. The child and everything it starts
// share a process group that is killed when the run ends, on cancel and when the program ends.
// The child failing is not an error here: the caller reads exitCode and lastLines.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::function<void(const std::string&)>& onLine,
                         const ProcessOptions& options = {});

// One line for the log: the program, then each argument, absolute paths inside the base folder
// shortened to relative ones and other absolute paths to their file name. Never run.
std::string commandLine(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& baseFolder);
std::string shortenArgument(const std::filesystem::path& base, const std::string& argument);

// The child's environment as "NAME=value" entries in name order: ours, with the options'
// variables set over it and extraPath in front of PATH. Names are case-sensitive.
std::vector<std::string> environmentBlock(const ProcessOptions& options);

// Private memory of the running children, summed per tool name ("colmap", "ffmpeg").
std::map<std::string, std::uint64_t> childProcessMemoryUse();

}  // namespace vesk
