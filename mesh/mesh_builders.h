#pragma once

#include "mesh/compute_mesh_buffers.h"
#include "mesh/mesh_options.h"
#include "mesh/mesh_types.h"
#include "mesh/textured_mesh.h"

#include <optional>

// The two meshes of a trained scene. Both run on the engine's worker; failures and "Cancelled"
// propagate as exceptions, a scene without a surface gives an empty result.
namespace vesk::gs {

// The extracted surface simplified to options.maxTriangles (0 or below: as extracted),
// compacted to single precision.
ColliderMesh buildColliderMesh(const ComputeMeshBuffers& source, const ColliderOptions& options,
                               const Progress& progress, const Cancel& cancel);

// Only the vertices triangles use, in the order of first use.
ColliderMesh toColliderMesh(const SurfaceMesh& surface);

// The surface unwrapped into one atlas with the splats' colours baked in; none without a surface.
std::optional<TexturedMesh> buildTexturedMesh(const ComputeMeshBuffers& source, const TexturedMeshOptions& options,
                                              const Progress& progress, const Cancel& cancel);

}  // namespace vesk::gs
