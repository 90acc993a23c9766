#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vesk {

// Why a child could not be started; code() holds the errno (ENOENT for a missing program).
class SpawnError : public std::system_error {
 public:
  SpawnError(int errnoValue, bool inWorkingDirectory)
      : std::system_error(errnoValue, std::generic_category(),
                          inWorkingDirectory ? "working folder" : "program"),
        inWorkingDirectory_(inWorkingDirectory) {}
  // The working folder could not be entered, rather than the program started.
  bool inWorkingDirectory() const { return inWorkingDirectory_; }

 private:
  bool inWorkingDirectory_;
};

// What to start: an argument vector, never a shell command line.
struct SpawnRequest {
  std::string program;                 // executable; a name without '/' is looked up on the PATH
                                       // of the child's environment
  std::vector<std::string> arguments;  // after the program
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; none inherits ours
  std::string workingDirectory;        // empty keeps ours
};

// One child process: standard input from /dev/null, standard output and error on one pipe, in a
// process group of its own that is killed with SIGKILL as a whole (grandchildren too) by
// killGroup(), by the destructor, and when the program exits, crashes or is ended by SIGINT,
// SIGTERM, SIGHUP or SIGQUIT (unless it handles those itself). When the starting thread dies
// otherwise (SIGKILL), the child itself is killed (PR_SET_PDEATHSIG); what it started may live on. readOutput() belongs to one reader thread; the other members to the
// owner's thread.
class SpawnedChild {
 public:
  // Throws SpawnError when the child cannot start, std::system_error when a pipe cannot be made.
  explicit SpawnedChild(const SpawnRequest& request);
  ~SpawnedChild();
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to the timeout for the child to end; its exit code, or minus the signal that killed
  // it. The child stays unreaped (its group stays addressable) until finish().
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Ends the whole process group at once.
  void killGroup();
  // Kills what is left of the group, reaps the child and tells the reader to drain what the pipe
  // still holds and stop, even when a descendant that left the group keeps the pipe open.
  void finish();

  // Blocks until output arrives; 0 once the pipe is closed or finish() has drained it.
  std::size_t readOutput(char* buffer, std::size_t size);

 private:
  pid_t pid_ = -1;
  int outputFd_ = -1;
  int wakeFd_ = -1;     // eventfd that finish() raises for the reader
  int processFd_ = -1;  // pidfd, or -1 where the kernel has none
  bool exited_ = false;
  bool reaped_ = false;
  int exitCode_ = 0;
  bool draining_ = false;  // the reader's own: finish() asked it to stop once the pipe is empty
};

// Starts a program that should outlive this call and this process (a file manager, a browser):
// no pipe, no process group ties, not waited for. Throws SpawnError when it cannot start.
void launchDetached(const std::string& program, const std::vector<std::string>& arguments);

// The process's environment as "NAME=value" entries, in the order the C library keeps them.
std::vector<std::string> currentEnvironment();

// True for a regular file that this process may execute.
bool isExecutableFile(const std::string& path);

// SIGKILL to every child group still running; only async-signal-safe calls, for crash handlers.
void killAllChildGroups() noexcept;

}  // namespace vesk
