/*
 * Turns a solve into the counts, thinned points and camera axes the viewport draws, and decides
 * whether the view may be framed on it.
 */
#include "app/project_view.h"

#include "core/project.h"
#include "files/colmap_model.h"

#include <algorithm>

namespace vesk {

CameraSet ProjectView::showSolve(const gs::colmap::Reconstruction& model) {
  registeredImages = static_cast<int>(model.images.size());
  // The positions lie flat as x, y, z, so 12 floats make 4 points.
  sparsePoints = static_cast<int>(model.points.positions.size() / 3);
  CameraSet set = solvedCameraSet(model);
  samplePoints = thinnedPoints(model);
  cameraAxes.clear();
  for (const SolvedCamera& c : set.cameras)
    cameraAxes.push_back({c.centre, {c.rotation[0], c.rotation[1], c.rotation[2]}});
  return set;
}

bool ProjectView::framesSolve(const Project& project, bool userMoved) const {
  const bool scan = std::any_of(project.inputs.begin(), project.inputs.end(),
                                [](const InputSource& input) { return input.kind == InputKind::Scan; });
  // Outside a scan project, only a view moved over a live solve already shown is kept.
  return scan || !(liveShown && userMoved);
}

}  // namespace vesk
