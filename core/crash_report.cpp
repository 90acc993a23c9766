/*
 * Installation stores the name, the log and the crash folder in globals, then hooks the fatal
 * signals and std::terminate. Both hooks, and raiseFatal, end in the same writer, which composes
 * each line in fixed stack buffers and writes it straight to the file descriptor. The writer runs
 * once per process, guarded by an atomic flag that is never reset. The log tail comes late because
 * it is the one part that may hang. At a later start, the newest report is found by comparing file
 * times with a marker file.
 */
#include "core/crash_report.h"

#include "core/app_folders.h"
#include "core/log_store.h"
#include "core/text.h"
#include "platform/crash_signals.h"
#include "platform/spawned_child.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

constexpr std::size_t kStackEntries = 40;
constexpr std::size_t kLogLines = 60;
constexpr int kLogTimeoutMs = 2000;
constexpr int kOtherThreadWaitMs = 10000;

// Everything the handler needs is prepared at install: it may not allocate or lock.
std::atomic<const char*> programName{"Quillane"};
std::atomic<LogStore*> logStore{nullptr};
char crashFolder[4096];
std::atomic<bool> reportStarted{false};
// Tells a second crash inside the writer apart from a crash on another thread.
std::atomic<long> reportingThread{0};

// Carries both values through the single untyped argument that the isolated function receives.
struct LogTail {
  int fd;
  LogStore* log;
};

// Runs in a copy of the process: it may block on the log's lock or the heap's, and is then ended.
void writeLogTail(void* argument) {
  const auto* tail = static_cast<const LogTail*>(argument);
  const std::vector<LogLine> lines = tail->log->recentLines();
  writeRaw(tail->fd, "\nlast log lines:\n");
  // With 200 lines in the log, writing starts at index 140 and covers the last 60; a shorter log
  // is written whole.
  const std::size_t first = lines.size() > kLogLines ? lines.size() - kLogLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    writeRaw(tail->fd, "  ");
    writeRaw(tail->fd, lines[i].text.data(), lines[i].text.size());
    writeRaw(tail->fd, "\n");
  }
}

// Adds the line break to the caller's buffer, so the line goes out in one write call.
void writeLine(int fd, FixedText& line) {
  line.add("\n");
  writeRaw(fd, line.text(), line.size());
}

void writeReport(const CrashContext* context, const char* reason) {
  // The exchange lets exactly one caller through, even when several threads crash together. A
  // fault on the reporting thread itself returns at once, since waiting there would mean waiting
  // for itself.
  if (reportStarted.exchange(true)) {
    // Another thread is writing the report and will end the process; wait for it rather than
    // let this thread's default action end the process halfway through.
    if (reportingThread.load() != currentThreadId()) sleepMilliseconds(kOtherThreadWaitMs);
    return;
  }
  reportingThread = currentThreadId();
  if (crashFolder[0] == '\0') {
    try {
      const std::string folder = crashDir();
      FixedText(crashFolder, sizeof crashFolder).add(folder.c_str());
    } catch (const std::exception&) {
      return;
    }
  }
  makeFolders(crashFolder);
  const char* name = programName.load();
  char stamp[16];
  localTimeStamp(stamp);
  // Leaves 256 bytes beyond the folder buffer for the name, the time stamp and the extension.
  char pathBuffer[4352];
  FixedText path(pathBuffer, sizeof pathBuffer);
  path.add(crashFolder).add("/").add(name).add("-").add(stamp).add(".txt");
  const int fd = createCrashFile(path.text());

  char lineBuffer[1024];
  FixedText heading(lineBuffer, sizeof lineBuffer);
  writeLine(fd, heading.add(name).add(" " VESK_VERSION " crashed"));
  if (reason && reason[0]) {
    FixedText line(lineBuffer, sizeof lineBuffer);
    writeLine(fd, line.add("reason: ").add(reason));
  }
  // Without a signal context, as with raiseFatal, the stack is read from here; a context replaces
  // this with the stack pointer at the fault.
  std::uintptr_t stackPointer = currentStackPointer();
  if (context) {
    FixedText line(lineBuffer, sizeof lineBuffer);
    line.add("signal: ");
    if (const char* abbreviation = sigabbrev_np(context->signal)) {
      line.add("SIG").add(abbreviation);
    } else {
      line.decimal(context->signal);
    }
    line.add(" (").add(exceptionName(context->signal, context->code)).add(") at ");
    if (context->instruction) {
      codeLocation(context->instruction, line);
    } else {
      line.add("unknown module");
    }
    writeLine(fd, line);
    // Only these two signals get a line about the address that was accessed.
    if (context->signal == SIGSEGV || context->signal == SIGBUS) {
      FixedText access(lineBuffer, sizeof lineBuffer);
      access.add(context->access == 1 ? "  writing" : context->access == 0 ? "  reading"
                                                                            : "  accessing")
          .add(" address 0x").hex(context->faultAddress);
      writeLine(fd, access);
    }
    stackPointer = context->stackPointer;
  }
  writeRaw(fd, "stack (code addresses only):\n");
  std::uintptr_t addresses[kStackEntries];
  const std::size_t count = stackCodeAddresses(stackPointer, addresses, kStackEntries);
  for (std::size_t i = 0; i < count; ++i) {
    FixedText line(lineBuffer, sizeof lineBuffer);
    line.add("  ");
    codeLocation(addresses[i], line);
    writeLine(fd, line);
  }
  // Kept after the stack and run with a 2000 ms limit: if the crash happened while the log's lock
  // was held, the copy stalls and is ended, and everything above is already written.
  if (LogStore* log = logStore.load(); log && fd >= 0) {
    LogTail tail{fd, log};
    runIsolated(writeLogTail, &tail, kLogTimeoutMs);
  }
  closeRaw(fd);
  // Children have process groups of their own and would otherwise outlive this process.
  killAllChildGroups();

  writeRaw(2, "Quillane ran into a problem and has to close.\n\nA crash report was saved to:\n");
  writeRaw(2, crashFolder);
  writeRaw(2, "\n\nPlease send the newest .txt file from that folder to the developer.\n");
}

void onCrashSignal(const CrashContext& context) { writeReport(&context, nullptr); }

void onTerminate() {
  raiseFatal("std::terminate (an exception escaped, or a thread was left running)");
  // Ends the process without destructors or exit handlers, which could fail again in a broken
  // state. A terminate handler must not return.
  std::_Exit(3);
}

}  // namespace

void installCrashReporter(const char* name, LogStore* log) {
  programName = name;
  logStore = log;
  try {
    const std::string folder = crashDir();
    FixedText(crashFolder, sizeof crashFolder).add(folder.c_str());
  } catch (const std::exception&) {
    crashFolder[0] = '\0';  // no application folder: the report is tried again at crash time
  }
  // Hooked last, so a signal arriving right afterwards finds the name, log and folder in place.
  installCrashSignals(onCrashSignal);
  std::set_terminate(onTerminate);
}

std::string crashDir() { return appDataDir() + "/crashes"; }

// A second call on the same thread writes nothing, because the process has used up its one report.
void raiseFatal(const char* reason) { writeReport(nullptr, reason); }

const char* exceptionName(int signal, int code) {
  switch (signal) {
    case SIGSEGV: return "access violation";
    case SIGBUS: return "bus error";
    case SIGILL: return "illegal instruction";
    // The only signal here whose code changes the name.
    case SIGFPE: return code == FPE_INTDIV ? "integer divide by zero" : "arithmetic error";
    case SIGABRT: return "abort";
    default: return "exception";
  }
}

std::string newCrashReports() {
  namespace fs = std::filesystem;
  const fs::path folder = pathFromUtf8(crashDir());
  const fs::path marker = folder / ".seen";
  std::error_code error;
  fs::file_time_type threshold = fs::last_write_time(marker, error);
  // No readable marker means nothing was announced yet, so every report counts as new.
  if (error) threshold = fs::file_time_type::min();
  fs::path newest;
  fs::directory_iterator entries(folder, error);
  if (!error) {
    for (const fs::directory_entry& entry : entries) {
      std::error_code ignored;
      if (!entry.is_regular_file(ignored) || entry.path().extension() != ".txt") continue;
      const fs::file_time_type time = entry.last_write_time(ignored);
      if (!ignored && time > threshold) {
        // The threshold doubles as the running maximum: with a marker at 10:00 and reports at
        // 9:00, 11:00 and 12:00, the first is skipped and the last one wins in whatever order the
        // folder lists them.
        threshold = time;
        newest = entry.path();
      }
    }
  }
  if (newest.empty()) return "";
  fs::create_directories(folder, error);
  // Rewriting the marker renews its modification time, which is what the next call compares with;
  // the text is only for people who open it.
  std::ofstream(marker, std::ios::trunc)
      << "Quillane has reported the crash reports up to this file's time.\n";
  return utf8FromPath(newest);
}

}  // namespace vesk
