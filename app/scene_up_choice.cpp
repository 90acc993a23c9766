/*
 * Settles a scene's up direction in two steps. readSceneUpSources does the file reading and keeps
 * what it finds; chooseSceneUp then ranks those finds against the cameras' own estimate and the
 * project's stored direction without reading files itself. A failed read only leaves its source
 * empty, so the choice falls through to the next one.
 */
#include "app/scene_up_choice.h"

#include "core/project_paths.h"
#include "ingest/input_classification.h"
#include "scan/scan_record.h"

#include <exception>

namespace vesk {

SceneUpSources readSceneUpSources(const Project& project) {
  SceneUpSources sources;
  try {
    for (const InputSource& input : project.inputs) {
      if (input.kind != InputKind::Scan) continue;
      const std::vector<ScanRecord> records = readScanRecords(framesDir(project.folder));
      // A scan without records, or whose first record has no up, leaves sources.scan unset, so the
      // phone is still asked below.
      if (!records.empty() && records.front().up) {
        const std::array<double, 3>& u = *records.front().up;
        sources.scan = gs::Vec3{static_cast<float>(u[0]), static_cast<float>(u[1]),
                                static_cast<float>(u[2])};
      }
      break;  // only the first scan input counts
    }
  } catch (const std::exception&) {
  }
  if (sources.scan) return sources;  // the phone is not asked then
  try {
    std::vector<std::string> folders;
    if (!project.externalDataset.empty()) folders.push_back(project.externalDataset);
    for (const InputSource& input : project.inputs) folders.push_back(input.path);
    sources.phoneUps = NimbrelCapture::frameUps(
        folders, [](const std::string& folder) { return listMediaFiles(folder, false); });
  } catch (const std::exception&) {
    sources.phoneUps.clear();
  }
  return sources;
}

SceneUpChoice chooseSceneUp(const gs::Vec3& fromCameras, const std::vector<SolvedCamera>& cameras,
                            const SceneUpSources& sources, const std::optional<gs::Vec3>& stored) {
  SceneUpChoice choice;
  choice.automatic = fromCameras;
  if (sources.scan) {
    choice.automatic = *sources.scan;
  } else if (!sources.phoneUps.empty()) {
    // The phone's camera axes are x right, y up, z toward the viewer; the model's cameras look
    // down +z with y down, so the camera-to-world rotation Rᵀ has its last two columns negated.
    std::vector<std::pair<std::string, std::array<double, 9>>> frames;
    frames.reserve(cameras.size());
    for (const SolvedCamera& c : cameras) {
      const std::array<float, 9>& R = c.rotation;
      std::array<double, 9> m{};
      // Transposes and flips in one go: R[3 * col + row] reads Rᵀ, and columns 1 and 2 change
      // sign. So m[0] = R[0] and m[1] = -R[3], and an identity R becomes diag(1, -1, -1).
      for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) m[3 * row + col] = (col ? -1.0 : 1.0) * R[3 * col + row];
      frames.emplace_back(c.name, m);
    }
    // Without a result from the phone's frames, automatic keeps the cameras' direction set at the
    // top.
    if (const std::optional<NimbrelCapture::Up> up = NimbrelCapture::sceneUp(frames, sources.phoneUps))
      choice.automatic = {static_cast<float>((*up)[0]), static_cast<float>((*up)[1]),
                          static_cast<float>((*up)[2])};
  }
  choice.used = choice.automatic;
  // Only used is overridden; automatic keeps the direction found without the user, so the caller
  // has both.
  if (stored) {
    choice.used = *stored;
    choice.fromProject = true;
  }
  return choice;
}

}  // namespace vesk
