#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Meshes opened in the viewer: binary glTF (ours and the common subset of other writers) and
// Wavefront OBJ, reduced to what the viewer draws.
namespace vesk {

struct MeshFile {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;  // one per vertex, computed when the file has none that fit
  std::vector<float> uvs;                     // two per vertex, or empty
  std::vector<std::uint32_t> indices;         // three per triangle, each below the vertex count
  std::vector<std::uint32_t> pixels;          // R + G·2^8 + B·2^16 + 255·2^24, rows from the top
  std::int32_t width = 0;                     // 0 without texture
  std::int32_t height = 0;
};

// Failures throw std::runtime_error with a sentence naming the file.
MeshFile readMeshFile(const std::string& path);
MeshFile readGlbMesh(const std::string& path);
MeshFile readObjMesh(const std::string& path);
std::vector<std::uint8_t> readFileBytes(const std::string& path);  // "Could not open NAME"

// Views and float accessors of one parsed glTF file, every range checked against the BIN chunk.
struct GlbReader {
  const nlohmann::json& document;
  const std::vector<std::uint8_t>& bytes;
  std::uint64_t binStart = 0;
  std::uint64_t binLength = 0;
  std::string name;

  std::pair<std::uint64_t, std::uint64_t> bufferView(std::uint64_t index) const;  // offset, length
  std::vector<float> floatAccessor(std::uint64_t index, int components) const;
};

// Area-weighted vertex normals; (0, 0, 1) where a vertex has none. Triangles naming a vertex
// past the list are skipped.
std::vector<std::array<float, 3>> meshFileNormals(const std::vector<std::array<float, 3>>& positions,
                                                  const std::vector<std::uint32_t>& indices);

}  // namespace vesk
