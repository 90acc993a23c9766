#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

enum class DialogKind { information, warning, error };

// One entry of a file dialog's type list: "Videos" with {"*.mp4", "*.mov"}.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

// The desktop's message boxes and file dialogs. Each call waits for the person, so only the
// windowed program's interface calls them, after its frame; tests put a stub in their place.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(DialogKind kind, const std::string& title, const std::string& text) = 0;
  // The chosen path, or nothing when the person cancelled.
  virtual std::optional<std::string> openFile(const std::string& title,
                                              const std::string& startFolder,
                                              const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> openFolder(const std::string& title,
                                                const std::string& startFolder) = 0;
  // A question answered with one of the buttons, the first of them the default: the index of the
  // one pressed, or nothing when the person cancelled or closed it.
  virtual std::optional<std::size_t> ask(const std::string& title, const std::string& text,
                                         const std::vector<std::string>& buttons) = 0;
  virtual std::optional<std::string> saveFile(const std::string& title,
                                              const std::string& startPath,
                                              const std::vector<FileFilter>& filters) = 0;
};

// The process's dialogs: zenity, unless replaced. Replace before any thread uses them; the
// replacement is not owned and must outlive its use (nullptr puts zenity back).
Dialogs& systemDialogs();
void setSystemDialogs(Dialogs* dialogs);

}  // namespace vesk
