#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A small chart-and-pack kit for UV atlases, shaped like the atlas library it stands in for:
// meshes are added, cut into charts that each project flat with no two of their faces covering
// the same place, and the charts are packed by their outlines into one or more atlas pages. Our
// own code; its charts are simpler than that library's.
namespace vesk::atlas {

enum class AddMeshError { Success, Error, IndexOutOfRange, InvalidFaceVertexCount, InvalidIndexCount };
const char* stringForEnum(AddMeshError error);

enum class IndexFormat { UInt16, UInt32 };
enum class ProgressCategory { AddMesh, ComputeCharts, PackCharts };
// Returning false stops the current step.
using ProgressFunc = bool (*)(ProgressCategory category, int progress, void* userData);

struct MeshDecl {
  const void* vertexPositionData = nullptr;
  std::uint32_t vertexCount = 0;
  std::uint32_t vertexPositionStride = 0;  // bytes
  const void* indexData = nullptr;
  std::uint32_t indexCount = 0;
  IndexFormat indexFormat = IndexFormat::UInt32;
  float epsilon = 1.192092896e-07f;
};

struct ChartOptions {
  float maxChartArea = 0.0f;        // 0: unlimited
  float maxBoundaryLength = 0.0f;   // 0: unlimited
  float normalDeviationWeight = 2.0f;
  float roundnessWeight = 0.01f;
  float straightnessWeight = 6.0f;
  float normalSeamWeight = 4.0f;
  float textureSeamWeight = 0.5f;
  float maxCost = 2.0f;             // with the normal weight: how far a chart's faces may turn
  std::uint32_t maxIterations = 1;
  bool useInputMeshUvs = false;
  bool fixWinding = false;
};

struct PackOptions {
  std::uint32_t maxChartSize = 0;  // 0: none
  std::uint32_t padding = 0;       // texels between charts
  float texelsPerUnit = 0.0f;      // 0: chosen from the resolution; lowered when absurdly high
  std::uint32_t resolution = 0;    // page side in texels
  bool bilinear = true;            // one more texel of gutter
  bool blockAlign = false;
  bool bruteForce = false;
  bool rotateChartsToAxis = true;
  bool rotateCharts = true;
};

struct Vertex {
  std::uint32_t xref = 0;  // the added mesh's vertex this one copies
  float uv[2] = {0, 0};    // texels
  std::int32_t atlasIndex = 0;
  std::int32_t chartIndex = 0;
};

struct Mesh {
  std::vector<Vertex> vertexArray;
  std::vector<std::uint32_t> indexArray;
};

struct Chart;

class Atlas {
 public:
  Atlas();
  ~Atlas();
  Atlas(const Atlas&) = delete;
  Atlas& operator=(const Atlas&) = delete;

  void setProgressCallback(ProgressFunc function, void* userData);
  AddMeshError addMesh(const MeshDecl& decl, std::uint32_t meshCountHint);
  void computeCharts(const ChartOptions& options);
  // The progress function is asked between charts; a stop leaves nothing packed (no atlas, no
  // meshes).
  void packCharts(const PackOptions& options);

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t atlasCount = 0;
  std::uint32_t chartCount = 0;
  float texelsPerUnit = 0.0f;  // what the last pack used
  std::vector<Mesh> meshes;  // in the order added, filled by packCharts

 private:
  bool progress(ProgressCategory category, int value);

  struct Input {
    std::vector<float> positions;        // x, y, z
    std::vector<std::uint32_t> indices;  // three per face
  };
  std::vector<Input> inputs_;
  std::vector<Chart> charts_;
  double pageStretch_ = 0.0;  // page width over the square of the charts' area; 0 until packed
  ProgressFunc progressFunction_ = nullptr;
  void* progressData_ = nullptr;
};

}  // namespace vesk::atlas
