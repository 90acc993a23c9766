#include "platform/folder_opener.h"

#include "platform/error.h"
#include "platform/spawned_child.h"

namespace vesk {

void openFolderInFileManager(const std::string& folder) {
  // A relative name that begins with '-' would read as an option.
  const std::string argument = folder.empty() || folder[0] == '/' ? folder : "./" + folder;
  launchDetached("xdg-open", {argument});
}

void openWebAddress(const std::string& address) {
  // Only web addresses: xdg-open would open a path or a file: address in whatever handles it.
  if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0)
    throw Error("Not a web address: " + address);
  launchDetached("xdg-open", {address});
}

}  // namespace vesk
