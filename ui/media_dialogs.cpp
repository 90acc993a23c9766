#include "ui/media_dialogs.h"

#include "platform/dialogs.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vesk::ui {
namespace {

const std::vector<FileFilter>& mediaFilters() {
  static const std::vector<FileFilter> filters = {
      {"Videos, images and lidar scans",
       {"*.mp4", "*.mov", "*.m4v", "*.mkv", "*.avi", "*.webm", "*.mts", "*.m2ts", "*.insv",
        "*.360", "*.wmv", "*.mpg", "*.mpeg", "*.jpg", "*.jpeg", "*.png", "*.bmp", "*.tga",
        "*.tif", "*.tiff", "*.webp", "*.heic", "*.insp", "*.e57", "*.las", "*.fjdata", "*.tgz"}},
      {"All files", {"*"}}};
  return filters;
}

// A starting folder that does not exist is left out, so the dialog opens in its own place.
std::string existingFolder(const std::string& folder) {
  std::error_code error;
  return !folder.empty() && std::filesystem::is_directory(folder, error) ? folder : std::string();
}

}  // namespace

std::string openMediaDialog(const std::string& title, const std::string& startFolder) {
  const std::string start = existingFolder(startFolder);
  // The desktop's file chooser has no room for a second way out, so the person says first which
  // of the two it is.
  const std::optional<std::size_t> kind =
      systemDialogs().ask(title, title, {"Open File", "Use This Folder"});
  if (!kind) return "";
  const std::optional<std::string> chosen =
      *kind == 0 ? systemDialogs().openFile(title, start, mediaFilters())
                 : systemDialogs().openFolder(title, start);
  return chosen.value_or("");
}

std::string pickFolder(const std::string& title, const std::string& startFolder) {
  return systemDialogs().openFolder(title, existingFolder(startFolder)).value_or("");
}

}  // namespace vesk::ui
