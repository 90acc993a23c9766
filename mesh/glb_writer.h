#pragma once

#include "files/scene_look.h"
#include "mesh/textured_mesh.h"

#include <cstdint>
#include <string>
#include <vector>

// scene.glb: one binary glTF 2.0 file with the mesh, its JPEG texture and the scene look under
// the asset extras' "quillaneLook". The writer records the look; it does not apply it.
namespace vesk::gs {

// The binary buffer and its bufferViews text while a file is assembled.
struct GlbBuffer {
  std::vector<std::uint8_t> bytes;
  std::string views;  // comma-separated bufferView objects
  int count = 0;

  // Pads to 4 bytes, appends the data and one view (with "target" unless 0); returns its index.
  int addView(const void* data, std::uint64_t byteLength, int target);
};

// Appends value's four bytes, least significant first.
void appendU32(std::vector<std::uint8_t>& bytes, std::uint32_t value);

// Throws std::runtime_error: "the texture could not be encoded", "cannot write " + path.
void writeGlb(const TexturedMesh& mesh, const std::string& path, const SceneLook& look);

}  // namespace vesk::gs
