/*
 * Keeps the latest log lines in memory and copies them to a log file and to the console when these
 * are switched on. One mutex guards the lines, the change counter, the echo settings and the file
 * handle, so threads may log while others read or switch files. Adding a line stores it, drops the
 * oldest beyond the limit and writes the file under the lock.
 */
#include "core/log_store.h"

#include "core/text.h"

#include <ctime>
#include <filesystem>

namespace vesk {

namespace {

const char* levelPrefix(std::int32_t level) {
  if (level == 3) return "error: ";
  if (level == 2) return "warning: ";
  return "";
}

}  // namespace

// A limit of 0 is raised to 1, so the line just added is still there after trimming.
LogStore::LogStore(std::uint64_t maxLines)
    : maxLines_(maxLines == 0 ? 1 : maxLines), start_(std::chrono::steady_clock::now()) {}

LogStore::~LogStore() {
  if (file_) std::fclose(file_);
}

void LogStore::add(std::int32_t level, const std::string& text) {
  // Taken before waiting for the lock, so the time is that of the call, not of the moment the lock
  // came free.
  const auto now = std::chrono::steady_clock::now();
  bool echo = false;
  LogLine line;
  {
    std::lock_guard lock(mutex_);
    line.level = level;
    line.text = text;
    line.seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count()) / 1e9;
    line.time = static_cast<std::int64_t>(std::time(nullptr));
    // Clearing also advances the counter, so sequence numbers keep rising but may have gaps.
    line.sequence = changes_ + 1;
    lines_.push_back(line);
    while (lines_.size() > maxLines_) lines_.pop_front();
    ++changes_;
    // Decided under the lock but printed after it, so a slow console does not hold up other
    // threads.
    echo = consoleEcho_ && level >= echoMinimumLevel_;
    if (file_) {
      const std::time_t wall = static_cast<std::time_t>(line.time);
      std::tm local{};
      localtime_r(&wall, &local);
      char clock[32];
      std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
      std::fprintf(file_, "%s %s%s\n", clock, levelPrefix(level), text.c_str());
      std::fflush(file_);  // complete up to the last line even if the process dies
    }
  }
  if (echo) std::fprintf(stderr, "[%7.2fs] %s%s\n", line.seconds, levelPrefix(level), text.c_str());
}

void LogStore::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  // Counts as a change although no line was added.
  ++changes_;
}

void LogStore::setConsoleEcho(bool on, std::int32_t minimumLevel) {
  std::lock_guard lock(mutex_);
  consoleEcho_ = on;
  echoMinimumLevel_ = minimumLevel;
}

void LogStore::openFile(const std::string& utf8Path) {
  std::lock_guard lock(mutex_);
  if (file_) {
    std::fclose(file_);
    // Reset at once, so the early return below does not leave a closed handle behind.
    file_ = nullptr;
  }
  std::filesystem::path path;
  try {
    path = pathFromUtf8(utf8Path);
  } catch (const std::exception&) {
    return;  // a path that cannot be converted leaves the log without a file, like any other
  }
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::filesystem::path previous = path;
  previous += ".previous";
  // Moves the earlier log aside before opening truncates it; a ".previous" from before that is
  // replaced.
  std::filesystem::rename(path, previous, ignored);  // no earlier log is fine
  // "e": close-on-exec, so child processes never inherit the log
  file_ = std::fopen(path.c_str(), "we");
}

bool LogStore::hasFile() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

std::vector<LogLine> LogStore::recentLines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can walk while other threads go on logging.
  return {lines_.begin(), lines_.end()};
}

}  // namespace vesk
