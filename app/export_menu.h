#pragma once

#include "core/mesh_detail.h"
#include "core/project.h"
#include "files/scene_look.h"
#include "pipeline/mesh_export_job.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the output card's Export row asks of the engine, and how it sees the export end.
namespace vesk {

// A request for no mesh yet, from the project's saved scene and its training dataset.
MeshExportJob meshExportJobFor(const Project& project);
// Asks for collider.obj at that detail.
void chooseCollider(MeshExportJob& job, const Project& project, gs::MeshDetail detail);
// Asks for scene.glb at that detail with the training settings' texture size, carrying the look.
void chooseTexturedMesh(MeshExportJob& job, const Project& project, gs::MeshDetail detail,
                        const gs::SceneLook& look);

// The mesh files one export will replace, with their times before it. Only one export is
// watched at a time; a new request replaces the watch.
struct ExportWatch {
  std::string folder;  // the project folder the export belongs to
  std::vector<std::pair<std::string, std::int64_t>> files;

  // The job's textured mesh, then its collider, as they are now (0 for a missing file).
  void arm(const std::string& projectFolder, const MeshExportJob& job);
  // The first watched file of that project that the export wrote: it exists with a new time.
  std::optional<std::string> writtenFile(const std::string& projectFolder) const;
};

}  // namespace vesk
