// The output card's Export row: a collider or a textured mesh from the saved scene, without
// training, and the switch to the new mesh once the engine has written it.
#include "app/export_menu.h"

#include "app/app.h"
#include "app/output_files.h"
#include "app/viewport.h"
#include "core/project_paths.h"
#include "files/look_files.h"
#include "pipeline/engine.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <imgui.h>

namespace vesk {

// Sets only what both kinds of mesh need. An output path left empty is how ExportWatch::arm knows
// that this mesh was not asked for.
MeshExportJob meshExportJobFor(const Project& project) {
  MeshExportJob job;
  job.scenePath = scenePlyPath(project.folder);
  job.solveFolder = project.datasetReady();
  return job;
}

void chooseCollider(MeshExportJob& job, const Project& project, gs::MeshDetail detail) {
  job.colliderPath = colliderPath(project.folder);
  job.collider = gs::colliderOptionsFor(detail);
  job.colliderLabel = meshDetailName(detail) + " detail";
}

void chooseTexturedMesh(MeshExportJob& job, const Project& project, gs::MeshDetail detail,
                        const gs::SceneLook& look) {
  job.glbPath = sceneGlbPath(project.folder);
  job.texturedMesh = gs::texturedMeshOptionsFor(detail, project.training.textureSize);
  // The label takes the texture size from the finished options, so it names the size the job
  // really carries.
  job.texturedMeshLabel = meshDetailName(detail) + " detail, " +
                          std::to_string(job.texturedMesh.textureSize) + " px texture";
  job.look = look;
}

// Has to run before the engine can write, because these times are what writtenFile compares with.
// A file recorded as 0 because it was missing counts as written once it exists with another time.
void ExportWatch::arm(const std::string& projectFolder, const MeshExportJob& job) {
  folder = projectFolder;
  files.clear();
  for (const std::string& path : {job.glbPath, job.colliderPath})
    if (!path.empty()) files.emplace_back(path, fileTime(path));
}

// Another project's folder gives no result, so an export that ends after a project switch does not
// change the view. Neither does one that ended with its files untouched.
std::optional<std::string> ExportWatch::writtenFile(const std::string& projectFolder) const {
  if (projectFolder != folder) return std::nullopt;
  for (const auto& [path, before] : files)
    if (isRegularFile(path) && fileTime(path) != before) return path;
  return std::nullopt;
}

void App::exportMenu(const Project& project) {
  using ui::scaled;
  ImGui::Spacing();
  const std::string job = engine->jobName();
  // The watch is used up on the first draw without a job name, whether or not a file was written.
  // The engine must therefore report a name by the first draw after exportMeshes, or the result is
  // missed.
  if (projectView.exportWatchArmed && job.empty()) {
    projectView.exportWatchArmed = false;
    if (const std::optional<std::string> written = projectView.exportWatch.writtenFile(project.folder)) {
      viewport->mode = 4;
      projectView.meshPath = *written;
      shownKey.clear();
    }
  }
  if (ui::fontRegular11) ImGui::PushFont(ui::fontRegular11);
  // Clicks are only noted while the row is drawn. The popups are opened after it, outside the
  // disabled block and in the same ID scope as their BeginPopup calls.
  bool colliderMenu = false, texturedMenu = false;
  if (!job.empty()) {
    ImGui::AlignTextToFramePadding();
    ui::spinner(5, ui::kDimText);
    ImGui::SameLine(0, scaled(6));
    ImGui::Text("Exporting the %s\xE2\x80\xA6", job.c_str());
    ImGui::SameLine();
    if (ui::button("Stop", ui::Small)) engine->stopMeshExport();
  } else {
    const bool disabled = engine->isBusy() || !projectView.solvedModel || bakeRunning;
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(ui::kDimText, "Export");
    ImGui::SameLine(0, scaled(6));
    ImGui::BeginDisabled(disabled);
    colliderMenu = ui::iconButton("Mesh collider", ui::Cube, ui::Small);
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("%s",
                        "Export collider.obj, a low-poly collision mesh, from the saved scene "
                        "\xE2\x80\x94 no training. Pick the detail: about 10k, 50k or 200k "
                        "triangles.");
    ImGui::SameLine();
    texturedMenu = ui::iconButton("Textured mesh", ui::Cube, ui::Small);
    if (ui::hoveredFor(ui::kNormalHoverDelay))
      ImGui::SetTooltip("%s",
                        "Export scene.glb, a textured mesh, from the saved scene with its colour "
                        "grading \xE2\x80\x94 no training. Pick the detail: about 100k, 250k, 600k "
                        "or, at Ultra, 1.2M triangles. The texture is the training settings' "
                        "Texture size.");
    ImGui::EndDisabled();
  }
  if (colliderMenu) ImGui::OpenPopup("##colliderMenu");
  if (texturedMenu) ImGui::OpenPopup("##texturedMenu");

  // The labels are indexed by the numeric value of MeshDetail, so their order must follow the
  // enum's from 0.
  static const char* const kDetailLabels[] = {"Low detail", "Medium detail", "High detail",
                                              "Ultra detail"};
  // Built anew at each draw, but it reaches the engine only if a menu entry is picked in this one.
  MeshExportJob request = meshExportJobFor(project);
  bool chosen = false;
  if (ImGui::BeginPopup("##colliderMenu")) {
    ImGui::TextDisabled("Export mesh collider at");
    // Stops before index 3, so the collider menu has no Ultra entry. The tick marks the detail in
    // the training settings; picking another changes this request only, not the project.
    for (int d = 0; d < 3; ++d) {
      const auto detail = static_cast<gs::MeshDetail>(d);
      if (ImGui::MenuItem(kDetailLabels[d], nullptr, project.training.colliderDetail == detail)) {
        chooseCollider(request, project, detail);
        chosen = true;
      }
    }
    ImGui::EndPopup();
  }
  if (ImGui::BeginPopup("##texturedMenu")) {
    ImGui::TextDisabled("Export textured mesh at");
    // The look is put together, and the exposure file read, only inside the click branch, so an
    // open menu does not read the file at each draw.
    for (int d = 0; d < 4; ++d) {
      const auto detail = static_cast<gs::MeshDetail>(d);
      if (ImGui::MenuItem(kDetailLabels[d], nullptr,
                          project.training.texturedMeshDetail == detail)) {
        // The texture carries the colour grading as it is set now.
        chooseTexturedMesh(request, project, detail,
                           gs::lookFromGrading(project.training,
                                               readLooks(exposureJsonPath(project.folder))));
        chosen = true;
      }
    }
    ImGui::EndPopup();
  }
  if (ui::fontRegular11) ImGui::PopFont();
  if (chosen) {
    // Arming comes first for two reasons: the engine could replace a file as soon as it has the
    // request, and the move below may leave the request without its paths.
    projectView.exportWatch.arm(project.folder, request);
    projectView.exportWatchArmed = true;
    engine->exportMeshes(std::move(request));
  }
}

}  // namespace vesk
