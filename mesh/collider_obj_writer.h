#pragma once

#include "mesh/mesh_types.h"

#include <string>

namespace vesk::gs {

// collider.obj: "# " comment lines, "o collider", then "v" and "f" lines (1-based), line feeds
// only and a full stop whatever the locale. Failures throw "cannot write " + path.
void writeColliderObj(const ColliderMesh& mesh, const std::string& path, const std::string& comment);

}  // namespace vesk::gs
