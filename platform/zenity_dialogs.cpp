/*
 * Shows message boxes, questions and file choosers by running zenity and reading the answer from
 * its exit code and printed lines. The dialog calls build an argument list and hand it to runner_,
 * which is runZenity() unless the constructor received another function. Choosers and questions
 * pass through runChooser(), which turns failures into Error, while message() calls the runner
 * itself and falls back to standard error. Answers and toolkit warnings arrive mixed in the same
 * lines, so the code has to tell them apart.
 */
#include "platform/zenity_dialogs.h"

#include "platform/error.h"
#include "platform/spawned_child.h"

#include <cassert>
#include <chrono>
#include <cstdio>

namespace vesk {
namespace {

// Blocks the calling thread until zenity has ended. The output is read to its end before the wait
// for the exit code, because a full pipe would stall zenity and the wait would never succeed. A
// SpawnError from the constructor passes through to the callers, which catch it as
// std::system_error.
ZenityOutcome runZenity(const std::vector<std::string>& arguments) {
  SpawnedChild child(SpawnRequest{"zenity", arguments, std::nullopt, ""});
  ZenityOutcome outcome;
  std::string current;
  char buffer[4096];
  while (const std::size_t got = child.readOutput(buffer, sizeof buffer)) {
    for (std::size_t i = 0; i < got; ++i) {
      // Either character ends a line and empty lines are dropped, so "a\r\n" gives just "a". The
      // unfinished line stays in current, which joins text split between two reads.
      if (buffer[i] == '\n' || buffer[i] == '\r') {
        if (!current.empty()) outcome.lines.push_back(current);
        current.clear();
      } else {
        current.push_back(buffer[i]);
      }
    }
  }
  if (!current.empty()) outcome.lines.push_back(current);
  // The output ends when zenity does; the person has answered by now.
  std::optional<int> code;
  // The loop tests whether there is a value, not the value itself, so exit code 0 ends it as well;
  // only a timeout goes round again.
  while (!(code = child.waitForExit(std::chrono::milliseconds(1000)))) {
  }
  outcome.exitCode = *code;
  child.finish();
  return outcome;
}

bool noDisplay(const ZenityOutcome& outcome) {
  for (const std::string& line : outcome.lines)
    if (line.find("cannot open display") != std::string::npos) return true;
  return false;
}

// A filter named Images with patterns *.png and *.jpg becomes the single argument
// "--file-filter=Images | *.png *.jpg". No shell is involved, so the stars reach zenity
// unexpanded.
void addFilters(std::vector<std::string>& arguments, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    std::string text = "--file-filter=" + filter.name + " |";
    for (const std::string& pattern : filter.patterns) text += " " + pattern;
    arguments.push_back(text);
  }
}

// GLib's and GTK's own warnings share the output: "(zenity:12): Gtk-WARNING **: …",
// "Gtk-Message: 12:00:00: …".
bool toolkitChatter(const std::string& line) {
  return line.rfind("(zenity:", 0) == 0 || line.find(" **: ") != std::string::npos ||
         line.rfind("Gtk-", 0) == 0 || line.rfind("GLib-", 0) == 0;
}

// What zenity said about why it failed, in its own words.
std::string complaint(const ZenityOutcome& outcome) {
  std::string said;
  for (const std::string& line : outcome.lines)
    if (!toolkitChatter(line)) said += (said.empty() ? "" : " ") + line;
  // When every line is toolkit chatter, the last one is still better than reporting that zenity
  // said nothing.
  if (said.empty() && !outcome.lines.empty()) said = outcome.lines.back();
  return said;
}

// The trailing slash makes the chooser open inside the folder; without it, the last part would be
// taken as an entry to select in the parent. An empty string stays empty.
std::string asFolder(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

}  // namespace

// An empty runner selects runZenity(). A replacement has to follow the same contract:
// std::system_error when the program cannot start, and minus the signal number as the exit code of
// a killed one.
ZenityDialogs::ZenityDialogs(Runner runner)
    : runner_(runner ? std::move(runner) : Runner(runZenity)) {}

void ZenityDialogs::message(DialogKind kind, const std::string& title, const std::string& text) {
  const char* type = kind == DialogKind::error     ? "--error"
                     : kind == DialogKind::warning ? "--warning"
                                                   : "--info";
  bool shown = false;
  try {
    const ZenityOutcome outcome =
        runner_({type, "--no-markup", "--title=" + title, "--text=" + text});
    // Code 1 counts as shown too, since it is what closing the box gives. The display test is
    // still needed, because a failure to open one can also end with 1.
    shown = !noDisplay(outcome) && (outcome.exitCode == 0 || outcome.exitCode == 1);
  } catch (const std::system_error&) {
    shown = false;  // no zenity
  }
  if (!shown) std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

ZenityOutcome ZenityDialogs::runChooser(const std::vector<std::string>& arguments) {
  ZenityOutcome outcome;
  try {
    outcome = runner_(arguments);
  } catch (const std::system_error& e) {
    throw Error("The file dialog needs the zenity program, which could not be started (" +
                e.code().message() + "). Install it (apt install zenity) and try again.");
  }
  // Tested before the exit code, as a missing display can end with code 1 and would then pass for
  // a cancel.
  if (noDisplay(outcome))
    throw Error("The file dialog could not be shown: zenity found no display to open.");
  // 0 is an answer, 1 a cancel (or an extra button), 5 a timeout; anything else is a failure.
  if (outcome.exitCode != 0 && outcome.exitCode != 1 && outcome.exitCode != 5) {
    const std::string said = complaint(outcome);
    const std::string how = outcome.exitCode < 0
                                ? "was stopped by signal " + std::to_string(-outcome.exitCode)
                                : "ended with code " + std::to_string(outcome.exitCode);
    // Keeps the message from ending in two stops when zenity's own words already close the
    // sentence.
    const bool ended = !said.empty() && (said.back() == '.' || said.back() == '!');
    throw Error("The file dialog could not be shown: zenity " + how +
                (said.empty() ? " and said nothing." : " and said: " + said + (ended ? "" : ".")));
  }
  return outcome;
}

namespace {

// Toolkit warnings share the output; the answer is the last absolute path.
std::optional<std::string> chosenPath(const ZenityOutcome& outcome) {
  if (outcome.exitCode != 0) return std::nullopt;  // cancelled
  for (auto line = outcome.lines.rbegin(); line != outcome.lines.rend(); ++line)
    if (!line->empty() && line->front() == '/') return *line;
  // Success without an absolute path in the output is treated like a cancel.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ZenityDialogs::choosePath(const std::vector<std::string>& arguments) {
  return chosenPath(runChooser(arguments));
}

// Returns an index into buttons, which needs at least one entry because the first becomes the OK
// button. With "Save" and "Discard", OK gives 0, Discard ends with code 1 and its printed label
// gives 1, and Cancel gives no value. Extra labels are matched against whole lines, so they have
// to differ from each other.
std::optional<std::size_t> ZenityDialogs::ask(const std::string& title, const std::string& text,
                                               const std::vector<std::string>& buttons) {
  assert(!buttons.empty());
  // The file chooser takes no labels or buttons of ours, a question does.
  std::vector<std::string> arguments = {"--question", "--no-markup", "--title=" + title,
                                        "--text=" + text, "--ok-label=" + buttons[0],
                                        "--cancel-label=Cancel"};
  for (std::size_t i = 1; i < buttons.size(); ++i)
    arguments.push_back("--extra-button=" + buttons[i]);
  const ZenityOutcome outcome = runChooser(arguments);
  if (outcome.exitCode == 0) return 0;
  // An extra button ends zenity with code 1 and prints its label; Cancel and closing print none.
  if (outcome.exitCode == 1)
    for (auto line = outcome.lines.rbegin(); line != outcome.lines.rend(); ++line)
      for (std::size_t i = 1; i < buttons.size(); ++i)
        if (*line == buttons[i]) return i;
  return std::nullopt;
}

std::optional<std::string> ZenityDialogs::openFile(const std::string& title,
                                                   const std::string& startFolder,
                                                   const std::vector<FileFilter>& filters) {
  std::vector<std::string> arguments = {"--file-selection", "--title=" + title};
  // Without a start folder the option is left out, and zenity chooses where to open.
  if (!startFolder.empty()) arguments.push_back("--filename=" + asFolder(startFolder));
  addFilters(arguments, filters);
  return choosePath(arguments);
}

std::optional<std::string> ZenityDialogs::openFolder(const std::string& title,
                                                     const std::string& startFolder) {
  std::vector<std::string> arguments = {"--file-selection", "--directory", "--title=" + title};
  if (!startFolder.empty()) arguments.push_back("--filename=" + asFolder(startFolder));
  return choosePath(arguments);
}

std::optional<std::string> ZenityDialogs::saveFile(const std::string& title,
                                                   const std::string& startPath,
                                                   const std::vector<FileFilter>& filters) {
  std::vector<std::string> arguments = {"--file-selection", "--save", "--confirm-overwrite",
                                        "--title=" + title};
  // Passed unchanged, unlike the start folders above: the last part may be a suggested file name,
  // which an added slash would turn into a folder.
  if (!startPath.empty()) arguments.push_back("--filename=" + startPath);
  addFilters(arguments, filters);
  return choosePath(arguments);
}

}  // namespace vesk
