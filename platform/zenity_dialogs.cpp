#include "platform/zenity_dialogs.h"

#include "platform/error.h"
#include "platform/spawned_child.h"

#include <chrono>
#include <cstdio>

namespace vesk {
namespace {

ZenityOutcome runZenity(const std::vector<std::string>& arguments) {
  SpawnedChild child(SpawnRequest{"zenity", arguments, std::nullopt, ""});
  ZenityOutcome outcome;
  std::string current;
  char buffer[4096];
  while (const std::size_t got = child.readOutput(buffer, sizeof buffer)) {
    for (std::size_t i = 0; i < got; ++i) {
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

void addFilters(std::vector<std::string>& arguments, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    std::string text = "--file-filter=" + filter.name + " |";
    for (const std::string& pattern : filter.patterns) text += " " + pattern;
    arguments.push_back(text);
  }
}

std::string asFolder(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

}  // namespace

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
  if (noDisplay(outcome))
    throw Error("The file dialog could not be shown: zenity found no display to open.");
  return outcome;
}

namespace {

// Toolkit warnings share the output; the answer is the last absolute path.
std::optional<std::string> chosenPath(const ZenityOutcome& outcome) {
  if (outcome.exitCode != 0) return std::nullopt;  // cancelled
  for (auto line = outcome.lines.rbegin(); line != outcome.lines.rend(); ++line)
    if (!line->empty() && line->front() == '/') return *line;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ZenityDialogs::choosePath(const std::vector<std::string>& arguments) {
  return chosenPath(runChooser(arguments));
}

Dialogs::FileOrButton ZenityDialogs::openFileWithButton(const std::string& title,
                                                        const std::string& startFolder,
                                                        const std::vector<FileFilter>& filters,
                                                        const std::string& openLabel,
                                                        const std::string& buttonLabel) {
  std::vector<std::string> arguments = {"--file-selection", "--title=" + title,
                                        "--ok-label=" + openLabel,
                                        "--extra-button=" + buttonLabel};
  if (!startFolder.empty()) arguments.push_back("--filename=" + asFolder(startFolder));
  addFilters(arguments, filters);
  const ZenityOutcome outcome = runChooser(arguments);
  // The extra button ends zenity with code 1 and prints its label.
  if (outcome.exitCode == 1 && !outcome.lines.empty() && outcome.lines.back() == buttonLabel)
    return {std::nullopt, true};
  return {chosenPath(outcome), false};
}

std::optional<std::string> ZenityDialogs::openFile(const std::string& title,
                                                   const std::string& startFolder,
                                                   const std::vector<FileFilter>& filters) {
  std::vector<std::string> arguments = {"--file-selection", "--title=" + title};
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
  if (!startPath.empty()) arguments.push_back("--filename=" + startPath);
  addFilters(arguments, filters);
  return choosePath(arguments);
}

}  // namespace vesk
