#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The files a project's output folder offers on the output card, in the card's order.
namespace vesk {

struct OutputFile {
  enum class View { None, Splat, Mesh };
  std::string path;
  View view = View::None;  // where its View button shows it
  bool operator==(const OutputFile&) const = default;
};

// scene.ply, scene.splat, scene.glb, collider.obj, checkpoint.vesk and training.log under the
// project folder's output, those that exist as regular files.
std::vector<OutputFile> outputFiles(const std::string& projectFolder);

// The file's modification time as a number; 0 when it cannot be read.
std::int64_t fileTime(const std::string& path);

}  // namespace vesk
