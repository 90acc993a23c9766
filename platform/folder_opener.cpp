#include "platform/folder_opener.h"

#include "platform/spawned_child.h"

namespace vesk {

void openFolderInFileManager(const std::string& folder) {
  // A relative name that begins with '-' would read as an option.
  const std::string argument = folder.empty() || folder[0] == '/' ? folder : "./" + folder;
  launchDetached("xdg-open", {argument});
}

}  // namespace vesk
