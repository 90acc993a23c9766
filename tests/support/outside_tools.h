#pragma once

// Readers other than ours, run on what we write: Khronos' glTF validator and an OBJ parser from
// npm (scripts/setup installs them under .cache/npm), and Debian's python3-open3d.

#include <string>
#include <vector>

namespace vesk::testsupport {

// The validator's errors on a .glb, or why it did not run; empty when the file is clean.
std::vector<std::string> gltfValidatorErrors(const std::string& file, const std::string& scratchFolder);

struct ObjCounts {
  long vertices = -1;
  long faces = -1;
  std::string error;  // why the parser did not run
};
// Vertex and face counts of an OBJ file as obj-file-parser reads them.
ObjCounts objParserCounts(const std::string& file, const std::string& scratchFolder);

// Runs Debian's python3 with a script; its output lines and the exit code.
int runPython(const std::string& script, const std::vector<std::string>& arguments, std::vector<std::string>& lines,
              const std::string& scratchFolder);

}  // namespace vesk::testsupport
