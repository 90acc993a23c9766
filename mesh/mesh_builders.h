#pragma once

#include "core/progress.h"
#include "files/image.h"
#include "mesh/compute_mesh_buffers.h"
#include "mesh/mesh_options.h"

#include <cstdint>
#include <vector>

namespace vesk::gs {

struct ColliderMesh {
  std::vector<float> positions;        // x, y, z per vertex
  std::vector<std::uint32_t> indices;  // three per triangle
  bool empty() const { return indices.empty(); }
};

struct TexturedMesh {
  std::vector<float> positions;        // x, y, z per vertex
  std::vector<float> normals;          // x, y, z per vertex
  std::vector<float> texcoords;        // u, v per vertex
  std::vector<std::uint32_t> indices;  // three per triangle
  RGB8Image texture;
  bool empty() const { return indices.empty(); }
};

// A surface from the splats, simplified to the options' triangle limit; an empty mesh when no
// surface could be extracted. Failures and cancellation throw with a sentence for the user.
void buildColliderMesh(ColliderMesh& out, const ComputeMeshBuffers& source, const ColliderOptions& options,
                       const ProgressCallback& progress, const CancelCheck& cancelled);

// The same surface unwrapped into one texture atlas, with the splats' colours baked into it.
void buildTexturedMesh(TexturedMesh& out, const ComputeMeshBuffers& source, const TexturedMeshOptions& options,
                       const ProgressCallback& progress, const CancelCheck& cancelled);

}  // namespace vesk::gs
