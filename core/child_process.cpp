/*
 * Runs one child program at a time per call while a second thread drains its output. The calling
 * thread polls for the exit and for the cancel flag, the reader cuts the bytes into lines, and the
 * two meet again when the output closes. A registry shared by all calls maps each running child to
 * its tool name, from which the memory figures are summed. The command line text is built
 * separately, for display only, and never feeds back into the run.
 */
#include "core/child_process.h"

#include "core/text.h"
#include "platform/memory_status.h"
#include "platform/spawned_child.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk {
namespace {

constexpr std::size_t kKeptLines = 40;
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
constexpr auto kWaitAfterCancel = std::chrono::milliseconds(5000);

// Shared by every thread that runs a child or asks for memory use, so the map is touched only with
// the mutex held.
struct ChildRegistry {
  std::mutex mutex;
  std::map<pid_t, std::string> tools;  // running child -> tool name
};

// Created on first use; initialising a local static is thread-safe, so the first two callers may
// arrive together.
ChildRegistry& registry() {
  static ChildRegistry instance;
  return instance;
}

// "colmap" for /usr/bin/colmap, "ffmpeg" for C:\tools\ffmpeg.exe.
std::string toolName(const std::string& program) {
  const std::size_t slash = program.find_last_of("/\\");
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot in first place belongs to the name: ".tool" stays whole, while "ffmpeg.exe" becomes
  // "ffmpeg".
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name.empty() ? "tool" : name;
}

// Splits the merged output into lines and keeps the last ones; fed by the reader thread.
class OutputLines {
 public:
  explicit OutputLines(const std::function<void(const std::string&)>& onLine) : onLine_(onLine) {}

  void feed(const char* bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      const char c = bytes[i];
      if (c == '\n' || c == '\r') {
        // A "\r\n" pair ends the line twice; the second time nothing is pending, so no empty line
        // is reported. Progress text that rewrites itself with a lone "\r" gives one line per
        // update.
        endLine();
      } else {
        current_.push_back(c);
      }
    }
  }

  // Hands over a last line that came without a line break. Call it once the output has ended, or a
  // line still arriving would be split.
  void close() {
    std::lock_guard lock(mutex_);
    endLine();
  }

  std::vector<std::string> kept() {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  // The caller must hold the mutex. The callback runs inside that lock and sees the line before it
  // is moved into the kept ones.
  void endLine() {
    if (current_.empty()) return;
    if (onLine_) onLine_(current_);
    lines_.push_back(std::move(current_));
    // With 40 lines kept, the 41st pushes out the oldest.
    if (lines_.size() > kKeptLines) lines_.pop_front();
    current_.clear();
  }

  // A reference, not a copy: the callback must outlive this object.
  const std::function<void(const std::string&)>& onLine_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::string current_;
};

bool needsQuotes(const std::string& text) {
  return text.find_first_of(" \t\"") != std::string::npos;
}

}  // namespace

std::vector<std::string> environmentBlock(const ProcessOptions& options) {
  std::map<std::string, std::string> variables;
  for (const std::string& entry : currentEnvironment()) {
    const std::size_t equals = entry.find('=');
    // Entries without a name or without "=" can't be set again as a variable, so they are dropped.
    if (equals == std::string::npos || equals == 0) continue;
    variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) variables[name] = value;
  if (!options.extraPath.empty()) {
    std::string front;
    for (const std::string& folder : options.extraPath) {
      if (!front.empty()) front += ':';
      front += folder;
    }
    // An empty PATH piece means the current folder: never leave a trailing ':'.
    std::string& path = variables["PATH"];
    // Folders "/a" and "/b" before a PATH of "/usr/bin" give "/a:/b:/usr/bin". This runs after the
    // options' variables are applied, so a PATH set there is extended too.
    path = path.empty() ? front : front + ":" + path;
  }
  std::vector<std::string> block;
  block.reserve(variables.size());
  for (const auto& [name, value] : variables) block.push_back(name + "=" + value);
  return block;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::function<void(const std::string&)>& onLine,
                         const ProcessOptions& options) {
  ProcessResult result;
  SpawnRequest request;
  request.program = program;
  request.arguments = arguments;
  request.workingDirectory = options.workingDirectory;
  if (!options.environment.empty() || !options.extraPath.empty())
    request.environment = environmentBlock(options);

  std::unique_ptr<SpawnedChild> child;
  try {
    child = std::make_unique<SpawnedChild>(request);
  } catch (const SpawnError& e) {
    result.error = e.inWorkingDirectory()
                       ? "could not enter the working folder " + options.workingDirectory + ": " +
                             e.code().message()
                       : e.code().message();
    return result;
  } catch (const std::system_error&) {
    result.error = "could not create a pipe";
    return result;
  }
  result.started = true;
  {
    std::lock_guard lock(registry().mutex);
    registry().tools[child->pid()] = toolName(program);
  }

  OutputLines lines(onLine);
  // Output must be drained while the child runs: a full pipe would block the child, and the wait
  // below would never see it exit.
  std::thread reader([&] {
    char buffer[4096];
    while (const std::size_t got = child->readOutput(buffer, sizeof buffer)) lines.feed(buffer, got);
    lines.close();
  });

  for (;;) {
    // Each wait lasts at most 100 ms, which bounds how late a cancel is noticed. The exit is
    // checked first, so a child that has already ended keeps its own exit code even if the flag is
    // set.
    if (const auto code = child->waitForExit(kCancelPoll)) {
      result.exitCode = *code;
      break;
    }
    if (options.cancel && options.cancel->load()) {
      result.cancelled = true;
      child->killGroup();
      child->waitForExit(kWaitAfterCancel);
      result.exitCode = 1;
      break;
    }
  }
  child->finish();  // ends grandchildren still running and lets the reader stop
  // Must come after finish: a grandchild holding the pipe open could otherwise keep the reader
  // waiting. After the join no more lines can arrive, so the kept ones are complete.
  reader.join();
  result.lastLines = lines.kept();
  {
    std::lock_guard lock(registry().mutex);
    registry().tools.erase(child->pid());
  }
  return result;
}

std::string shortenArgument(const std::filesystem::path& base, const std::string& argument) {
  if (base.empty() || argument.empty() || argument[0] == '-' || argument[0] != '/')
    return argument;
  std::filesystem::path folder = base;
  // A base such as "/data/job/" ends in an empty file name; its parent path is the same folder
  // without the slash.
  if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
  try {
    const std::filesystem::path path = pathFromUtf8(argument).lexically_normal();
    // With base "/data/job", "/data/job/images/a.jpg" becomes "images/a.jpg". "/usr/share/v.bin"
    // becomes "../../usr/share/v.bin", which leaves the base, so only "v.bin" is shown.
    const std::filesystem::path relative = path.lexically_relative(folder);
    const std::string text = utf8FromPath(relative);
    if (!text.empty() && text.rfind("..", 0) != 0) return text;
    return utf8FromPath(path.filename());
  } catch (const std::system_error&) {
    return argument;  // not UTF-8: shown as it came
  }
}

std::string commandLine(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& baseFolder) {
  std::filesystem::path base;
  if (!baseFolder.empty()) {
    try {
      base = pathFromUtf8(baseFolder).lexically_normal();
    } catch (const std::system_error&) {
      base.clear();
    }
  }
  std::string line = program;
  for (const std::string& argument : arguments) {
    const std::string shown = shortenArgument(base, argument);
    line += ' ';
    line += needsQuotes(shown) ? "\"" + shown + "\"" : shown;
  }
  return line;
}

std::map<std::string, std::uint64_t> childProcessMemoryUse() {
  std::map<std::string, std::uint64_t> use;
  std::lock_guard lock(registry().mutex);
  for (const auto& [pid, tool] : registry().tools) {
    const std::uint64_t bytes = privateMemoryBytes(pid);
    // Two running "colmap" children of 300 MB and 500 MB give one entry of 800 MB. A child whose
    // figure is 0 adds no entry.
    if (bytes > 0) use[tool] += bytes;
  }
  return use;
}

}  // namespace vesk
