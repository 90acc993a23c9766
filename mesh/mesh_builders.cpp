/*
 * Runs the collider's steps in order, extract, simplify, convert, and stops with an empty mesh
 * when no surface comes back. Conversion comes last, so simplification still works on double
 * precision positions.
 */
#include "mesh/mesh_builders.h"

#include "mesh/quadric_simplifier.h"
#include "mesh/surface_fit.h"

namespace vesk::gs {

ColliderMesh buildColliderMesh(const ComputeMeshBuffers& source, const ColliderOptions& options,
                               const Progress& progress, const Cancel& cancel) {
  std::optional<SurfaceMesh> surface = extractSurface(source, options.grid, options.viewSize, progress, cancel);
  if (!surface) return {};
  report(progress, "Simplifying the surface");
  // Widened with its sign: a negative target becomes huge and never simplifies.
  simplifySurface(*surface, static_cast<std::uint64_t>(static_cast<std::int64_t>(options.maxTriangles)), cancel);
  return toColliderMesh(*surface);
}

ColliderMesh toColliderMesh(const SurfaceMesh& surface) {
  ColliderMesh mesh;
  // Maps old vertices to new ones, -1 until first used. Triangles {7, 2, 9} and {2, 9, 4} emit
  // vertices 7, 2, 9, 4 and become {0, 1, 2} and {1, 2, 3}.
  std::vector<std::int32_t> index(surface.positions.size(), -1);
  mesh.triangles.reserve(surface.triangles.size());
  for (const auto& t : surface.triangles) {
    std::array<std::uint32_t, 3> out{};
    for (int k = 0; k < 3; ++k) {
      std::int32_t& slot = index[t[k]];
      if (slot < 0) {
        slot = static_cast<std::int32_t>(mesh.positions.size());
        const auto& p = surface.positions[t[k]];
        mesh.positions.push_back({static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
      }
      out[k] = static_cast<std::uint32_t>(slot);
    }
    mesh.triangles.push_back(out);
  }
  return mesh;
}

}  // namespace vesk::gs
