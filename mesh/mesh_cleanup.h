#pragma once

#include "mesh/mesh_types.h"

#include <cstdint>

// Debris removal on extracted surfaces. Both work in place and keep every vertex: one that loses
// its triangles stays in the list (the collider keeps only used vertices).
namespace vesk::gs {

// Deletes the triangles of every connected piece whose box diagonal is below fraction × the
// diagonal of the whole surface's box, keeping the order of the rest.
void dropSmallPieces(SurfaceMesh& mesh, double fraction);

// Closes boundary loops whose box has no side above maxSize: three corners get one triangle,
// longer loops a fan around a new centre vertex. Returns the holes filled.
std::int64_t fillSmallHoles(SurfaceMesh& mesh, double maxSize);

}  // namespace vesk::gs
