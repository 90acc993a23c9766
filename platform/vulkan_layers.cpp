/*
 * Lists the manifests of implicit Vulkan layers in two steps: implicitLayerFolders() builds
 * candidate folders from the environment without checking that they exist, and layerManifestsIn()
 * reads whichever folders it is given. Folder order carries through both steps; sorting applies
 * only to the files within one folder.
 */
#include "platform/vulkan_layers.h"

#include "platform/environment.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace vesk {
namespace {

constexpr std::size_t kMaxManifestPath = 1024;

// Splits a colon-separated list, skipping empty entries; the fallback applies when the
// variable is unset or empty, as the XDG base-directory rules say.
std::vector<std::filesystem::path> pathList(const char* variable, const std::string& fallback) {
  std::string text = environmentValue(variable).value_or("");
  if (text.empty()) text = fallback;
  std::vector<std::filesystem::path> result;
  std::size_t start = 0;
  // For "/a::/b" the pieces end at 2, 3 and 6: "/a" is kept, the empty one at 3 is skipped, "/b"
  // is kept, and start becomes 7, past the size of 6, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) result.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace

std::vector<std::filesystem::path> implicitLayerFolders() {
  const std::filesystem::path suffix = "vulkan/implicit_layer.d";
  const std::optional<std::string> home = environmentValue("HOME");
  std::vector<std::filesystem::path> roots;

  if (std::optional<std::string> configHome = environmentValue("XDG_CONFIG_HOME");
      configHome && !configHome->empty())
    roots.emplace_back(*configHome);
  else if (home && !home->empty())
    roots.emplace_back(std::filesystem::path(*home) / ".config");
  for (const auto& dir : pathList("XDG_CONFIG_DIRS", "/etc/xdg")) roots.push_back(dir);
  roots.emplace_back("/etc");
  if (std::optional<std::string> dataHome = environmentValue("XDG_DATA_HOME");
      dataHome && !dataHome->empty())
    roots.emplace_back(*dataHome);
  else if (home && !home->empty())
    roots.emplace_back(std::filesystem::path(*home) / ".local/share");
  for (const auto& dir : pathList("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
    roots.push_back(dir);

  std::vector<std::filesystem::path> folders;
  for (const auto& root : roots) {
    // Normalising is purely textual, but it lets "/etc/" and "/etc" compare equal. A repeated
    // folder keeps its earliest place in the search order.
    std::filesystem::path folder = (root / suffix).lexically_normal();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  }
  return folders;
}

std::vector<std::string> layerManifestsIn(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> manifests;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<std::string> found;
    // Opening and stepping both report through ec, so an unreadable folder ends only its own loop;
    // manifests found before the error are kept.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      if (path.extension() != ".json") continue;
      // A separate error code, so that a failed type check skips one entry instead of ending the
      // loop through ec.
      std::error_code typeError;
      if (!it->is_regular_file(typeError)) continue;
      std::string text = path.string();
      if (text.size() > kMaxManifestPath) continue;
      found.push_back(std::move(text));
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    manifests.insert(manifests.end(), found.begin(), found.end());
  }
  return manifests;
}

}  // namespace vesk
