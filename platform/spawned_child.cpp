#include "platform/spawned_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vesk {
namespace {

// Groups of running children, kept lock-free so that a crash handler can end them.
constexpr std::size_t kGroupSlots = 256;
std::atomic<pid_t> groupSlots[kGroupSlots];

// Ending by a signal runs no exit handlers: end the children first, then die the same way.
void onTerminationSignal(int signal) {
  killAllChildGroups();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void endChildrenWithThisProcess() {
  std::atexit([] { killAllChildGroups(); });
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);  // a handler the program set itself stays
  }
}

void registerGroup(pid_t group) {
  static std::once_flag once;
  std::call_once(once, endChildrenWithThisProcess);
  for (auto& slot : groupSlots) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return;
  }
  // More children at once than slots: this one is still ended by its owner and its death signal.
}

void unregisterGroup(pid_t group) {
  for (auto& slot : groupSlots) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string environmentValue(const std::optional<std::vector<std::string>>& environment,
                             const std::string& name) {
  if (!environment) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
  }
  const std::string prefix = name + "=";
  for (const std::string& entry : *environment)
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  return "";
}

// The executable execve is given: a bare name goes through the absolute folders of PATH.
std::string resolveProgram(const SpawnRequest& request) {
  if (request.program.find('/') != std::string::npos) {
    if (request.program[0] == '/') return request.program;
    // Relative to our folder, not to the child's working folder that execve would see.
    std::string folder(4096, '\0');
    if (!::getcwd(folder.data(), folder.size())) throw SpawnError(errno, false);
    folder.resize(std::strlen(folder.c_str()));
    return folder + "/" + request.program;
  }
  if (request.program.empty()) throw SpawnError(ENOENT, false);
  const std::string path = environmentValue(request.environment, "PATH");
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(begin, end - begin);
    if (!folder.empty() && folder[0] == '/') {
      const std::string candidate = folder + "/" + request.program;
      if (isExecutableFile(candidate)) return candidate;
    }
    begin = end + 1;
  }
  throw SpawnError(ENOENT, false);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Between fork and exec only async-signal-safe calls are allowed: everything is prepared before.
[[noreturn]] void failInChild(int reportFd, int stage) {
  const int report[2] = {stage, errno};
  [[maybe_unused]] ssize_t ignored = ::write(reportFd, report, sizeof report);
  ::_exit(127);
}

void moveFd(int from, int to) {
  if (from == to) {
    ::fcntl(to, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
  } else {
    ::dup2(from, to);
  }
}

void lowFdsOut(int& fd) {
  if (fd < 0 || fd > 2) return;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return;
  ::close(fd);
  fd = moved;
}

void resetSignalsInChild() {
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

// Reads the child's start report: empty when exec succeeded.
void readStartReport(int reportFd, pid_t pid) {
  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(reportFd, report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw SpawnError(report[1], report[0] == 1);
  }
}

int decodeStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;  // killed or dumped: the signal, as a negative code
}

}  // namespace

SpawnedChild::SpawnedChild(const SpawnRequest& request) {
  const std::string executable = resolveProgram(request);
  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(request.program);
  argumentTexts.insert(argumentTexts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv = pointers(argumentTexts);
  std::vector<std::string> environmentTexts;
  if (request.environment) environmentTexts = *request.environment;
  std::vector<char*> envp = pointers(environmentTexts);
  char* const* childEnvironment = request.environment ? envp.data() : environ;
  const char* workingDirectory =
      request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();

  int output[2] = {-1, -1};
  int report[2] = {-1, -1};
  if (::pipe2(output, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(output[0]);
    ::close(output[1]);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int error = errno;
    for (int fd : {output[0], output[1], report[0], report[1], nullInput})
      if (fd >= 0) ::close(fd);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  // With a standard descriptor closed, a new one may take its number and be overwritten by the
  // redirections below; keep ours above them.
  lowFdsOut(output[1]);
  lowFdsOut(nullInput);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    resetSignalsInChild();
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the starting thread is already gone
    if (nullInput >= 0) moveFd(nullInput, 0);
    moveFd(output[1], 1);
    moveFd(output[1], 2);
    // Descriptors another thread opened without close-on-exec must not reach the child.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    if (workingDirectory && ::chdir(workingDirectory) != 0) failInChild(report[1], 1);
    ::execve(executable.c_str(), argv.data(), childEnvironment);
    failInChild(report[1], 2);
  }
  const int forkError = errno;
  ::close(output[1]);
  ::close(report[1]);
  if (nullInput >= 0) ::close(nullInput);
  if (pid < 0) {
    ::close(output[0]);
    ::close(report[0]);
    closeFd(wakeFd_);
    throw SpawnError(forkError, false);
  }
  ::setpgid(pid, pid);  // also from this side, so the group exists before anyone signals it
  try {
    readStartReport(report[0], pid);
  } catch (...) {
    ::close(report[0]);
    ::close(output[0]);
    closeFd(wakeFd_);
    throw;
  }
  ::close(report[0]);
  pid_ = pid;
  outputFd_ = output[0];
  processFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  registerGroup(pid);
}

SpawnedChild::~SpawnedChild() {
  finish();
  closeFd(outputFd_);
  closeFd(wakeFd_);
  closeFd(processFd_);
}

std::optional<int> SpawnedChild::waitForExit(std::chrono::milliseconds timeout) {
  if (exited_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == pid_) {
      exited_ = true;
      exitCode_ = decodeStatus(info);
      return exitCode_;
    }
    if (waited != 0 && errno == ECHILD) {
      // Someone reaped it for us (SIGCHLD ignored): it has ended, its code is lost.
      exited_ = true;
      reaped_ = true;
      unregisterGroup(pid_);
      exitCode_ = -1;
      return exitCode_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (processFd_ >= 0) {
      pollfd wait{processFd_, POLLIN, 0};
      ::poll(&wait, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

void SpawnedChild::killGroup() {
  // Until the child is reaped its pid stays reserved, so the group cannot be someone else's.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void SpawnedChild::finish() {
  if (pid_ <= 0) return;
  if (reaped_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    return;
  }
  killGroup();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited_) {
    exited_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  reaped_ = true;
  unregisterGroup(pid_);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

std::size_t SpawnedChild::readOutput(char* buffer, std::size_t size) {
  for (;;) {
    pollfd fds[2] = {{outputFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, draining_ ? 1 : 2, draining_ ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents != 0) {
      ssize_t got = ::read(outputFd_, buffer, size);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if (draining_) return 0;  // nothing left right now, and the group is gone
    if (fds[1].revents != 0) draining_ = true;
  }
}

void launchDetached(const std::string& program, const std::vector<std::string>& arguments) {
  SpawnRequest request{program, arguments, std::nullopt, ""};
  const std::string executable = resolveProgram(request);
  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(program);
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers(argumentTexts);
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  int nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  // Two forks: the program is adopted by init and never becomes our zombie.
  pid_t middle = ::fork();
  if (middle == 0) {
    resetSignalsInChild();
    ::setsid();
    pid_t program = ::fork();
    if (program != 0) ::_exit(program < 0 ? 127 : 0);
    if (nullDevice >= 0) {
      moveFd(nullDevice, 0);
      moveFd(nullDevice, 1);
      moveFd(nullDevice, 2);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(executable.c_str(), argv.data(), environ);
    failInChild(report[1], 2);
  }
  const int forkError = errno;
  ::close(report[1]);
  if (nullDevice >= 0) ::close(nullDevice);
  if (middle < 0) {
    ::close(report[0]);
    throw SpawnError(forkError, false);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int childReport[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], childReport, sizeof childReport);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childReport)) throw SpawnError(childReport[1], false);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) throw SpawnError(EAGAIN, false);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) result.emplace_back(*entry);
  return result;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

void killAllChildGroups() noexcept {
  for (auto& slot : groupSlots) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

}  // namespace vesk
