#pragma once

#include "files/scene_look.h"
#include "mesh/mesh_options.h"
#include "mesh/mesh_types.h"

#include <functional>
#include <string>

namespace vesk {

// One request for the meshes of a trained scene; an empty path asks for no such mesh.
struct MeshExportJob {
  std::string scenePath;    // the splat PLY the meshes are made from (export job only)
  std::string solveFolder;  // where the camera solve is looked for (export job only)
  std::string colliderPath;
  std::string glbPath;
  gs::ColliderOptions collider = gs::colliderOptionsFor(gs::MeshDetail::Medium);
  gs::TexturedMeshOptions texturedMesh = gs::texturedMeshOptionsFor(gs::MeshDetail::Medium, 4096);
  std::string colliderLabel;      // "medium detail"
  std::string texturedMeshLabel;  // "medium detail, 4096 px texture"
  gs::SceneLook look;             // carried by the textured mesh
};

// Why a requested mesh was not written; empty when it was written or not asked for.
struct MeshExportOutcome {
  std::string colliderFailure;
  std::string texturedMeshFailure;
};

// The progress of one mesh build: every call sets the status text to label + " · " + text; the log
// gets a line ("  " + text) at each new step (a trailing count such as 3/12 aside) and each time a
// step passes a quarter of its way.
gs::Progress meshProgressReporter(const std::string& label, const std::function<void(const std::string&)>& setText,
                                  const std::function<void(const std::string&)>& logLine);

}  // namespace vesk
