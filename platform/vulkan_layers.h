#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesk {

// The folders in which the Vulkan loader looks for implicit-layer manifests on this system, in
// the loader's search order (user configuration, system configuration, user data, system data),
// each folder once.
std::vector<std::filesystem::path> implicitLayerFolders();

// The manifest files (*.json) in the given folders: folder by folder, names sorted within a
// folder, paths longer than 1024 characters left out. Missing folders contribute nothing.
std::vector<std::string> layerManifestsIn(const std::vector<std::filesystem::path>& folders);

}  // namespace vesk
