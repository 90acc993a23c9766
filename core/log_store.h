#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

struct LogLine {
  std::int32_t level = 0;     // 0 information, 1 success, 2 warning, 3 error
  std::string text;           // as given, without a prefix
  double seconds = 0.0;       // since the store was constructed, monotonic
  std::int64_t time = 0;      // wall clock, seconds since 1970
  std::uint64_t sequence = 0; // the change counter plus one when the line was added
};

// The program's one log: recent lines in memory, every line flushed to the log file once one is
// open, and echoed to standard error when asked. Any thread may call any member; it is handed
// around as a plain pointer and outlives its users.
class LogStore {
 public:
  explicit LogStore(std::uint64_t maxLines);  // 0 keeps one line
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  void add(std::int32_t level, const std::string& text);
  void warn(const std::string& text) { add(2, text); }

  // Drops the kept lines; the file and the console are untouched.
  void clear();
  void setConsoleEcho(bool on, std::int32_t minimumLevel);
  // Moves an existing file aside to "<path>.previous" and starts an empty one. A file that cannot
  // be opened is left out quietly: the log goes on in memory and on the console.
  void openFile(const std::string& utf8Path);
  bool hasFile() const;
  std::vector<LogLine> recentLines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<LogLine> lines_;
  std::uint64_t maxLines_;
  std::uint64_t changes_ = 0;
  bool consoleEcho_ = false;
  std::FILE* file_ = nullptr;
  std::int32_t echoMinimumLevel_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vesk
