#include "app/project_view.h"

#include "files/colmap_model.h"

namespace vesk {

CameraSet ProjectView::showSolve(const gs::colmap::Reconstruction& model) {
  registeredImages = static_cast<int>(model.images.size());
  sparsePoints = static_cast<int>(model.points.positions.size() / 3);
  CameraSet set = solvedCameraSet(model);
  samplePoints = thinnedPoints(model);
  cameraAxes.clear();
  for (const SolvedCamera& c : set.cameras)
    cameraAxes.push_back({c.centre, {c.rotation[0], c.rotation[1], c.rotation[2]}});
  return set;
}

}  // namespace vesk
