#pragma once

#include "platform/dialogs.h"

#include <functional>

namespace vesk {

// What one zenity run gave: its exit code and what it printed.
struct ZenityOutcome {
  int exitCode = -1;
  std::vector<std::string> lines;
};

// Dialogs through the zenity program, started from an argument vector with markup off, so the
// texts are shown exactly as given. Without zenity a message goes to standard error and a file
// dialog fails with an Error that says what to install; a zenity that fails (no display, an
// option it refuses) gives an Error with what it said.
class ZenityDialogs : public Dialogs {
 public:
  using Runner = std::function<ZenityOutcome(const std::vector<std::string>& arguments)>;
  // The runner starts zenity with the arguments; the default one runs the real program.
  explicit ZenityDialogs(Runner runner = {});

  void message(DialogKind kind, const std::string& title, const std::string& text) override;
  std::optional<std::string> openFile(const std::string& title, const std::string& startFolder,
                                      const std::vector<FileFilter>& filters) override;
  std::optional<std::string> openFolder(const std::string& title,
                                        const std::string& startFolder) override;
  std::optional<std::string> saveFile(const std::string& title, const std::string& startPath,
                                      const std::vector<FileFilter>& filters) override;
  std::optional<std::size_t> ask(const std::string& title, const std::string& text,
                                 const std::vector<std::string>& buttons) override;

 private:
  ZenityOutcome runChooser(const std::vector<std::string>& arguments);
  std::optional<std::string> choosePath(const std::vector<std::string>& arguments);
  Runner runner_;
};

}  // namespace vesk
