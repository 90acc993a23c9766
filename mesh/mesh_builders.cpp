#include "mesh/mesh_builders.h"

#include "platform/error.h"

namespace vesk::gs {

// The surface builders are not written yet: a mesh export fails with a plain sentence rather
// than writing an empty file.
void buildColliderMesh(ColliderMesh&, const ComputeMeshBuffers&, const ColliderOptions&, const ProgressCallback&,
                       const CancelCheck&) {
  throw Error("Collider export is not available yet in this build.");
}

void buildTexturedMesh(TexturedMesh&, const ComputeMeshBuffers&, const TexturedMeshOptions&,
                       const ProgressCallback&, const CancelCheck&) {
  throw Error("Textured mesh export is not available yet in this build.");
}

}  // namespace vesk::gs
