/*
 * Merges an edited settings record into a target by comparing the copies from before and after the
 * edit, one field at a time. A template does the comparing, and three wrappers give it the fields
 * of the ingest, sparse and training records. A field missing from a wrapper's list is not merged,
 * so an edit to it never reaches the target; a new setting has to be added there as well.
 */
#pragma once

#include "core/project.h"

// A settings record edited by the interface goes back field by field: only what the person
// changed in this frame, so a change made meanwhile by another writer is kept.
namespace vesk {

// The fold makes one comparison per member pointer, in the order given. With a field at 5 before,
// 8 after and 6 in the target, the target becomes 8; with 5 both before and after, it keeps its 6.
// The casts to void give both branches of the conditional the same type and keep an overloaded
// comma operator out of the fold.
template <typename Record, typename... Fields>
void copyChangedFields(Record& target, const Record& before, const Record& after,
                       Fields Record::*... fields) {
  ((after.*fields != before.*fields ? void(target.*fields = after.*fields) : void()), ...);
}

inline void copyChangedIngest(IngestSettings& target, const IngestSettings& before,
                              const IngestSettings& after) {
  using S = IngestSettings;
  copyChangedFields(target, before, after, &S::targetFrameCount, &S::maxDimension,
                    &S::blurRejection, &S::blurThreshold, &S::jpegQuality, &S::viewsPerFrame,
                    &S::fieldOfView, &S::viewResolution, &S::includePoles, &S::pitchOffset,
                    &S::fisheyeFieldOfView, &S::fisheyeMaskBelow, &S::fisheyeCropBottom,
                    &S::fisheyeEdgeMargin, &S::fisheyeCropEdges, &S::autoMask);
}

inline void copyChangedSparse(SparseSettings& target, const SparseSettings& before,
                              const SparseSettings& after) {
  using S = SparseSettings;
  copyChangedFields(target, before, after, &S::matcher, &S::cameraModel, &S::singleCamera,
                    &S::maxImageSize, &S::maxFeatures, &S::useGPU, &S::gpuMatching, &S::mapper,
                    &S::liveView, &S::solver, &S::densePoints, &S::denseFocus,
                    &S::denseFocusSize, &S::sequentialOverlap, &S::vocabTreePath,
                    &S::scanTraining, &S::lensEdges);
}

inline void copyChangedTraining(TrainingSettings& target, const TrainingSettings& before,
                                const TrainingSettings& after) {
  using S = TrainingSettings;
  copyChangedFields(target, before, after, &S::technique, &S::iterations, &S::shDegree,
                    &S::numDownscales, &S::evalMode, &S::exportPLY, &S::exportSplat,
                    &S::splatBudget, &S::trainingResolution, &S::visualizerEnabled,
                    &S::exportTexturedMesh, &S::texturedMeshDetail, &S::textureSize,
                    &S::exportCollider, &S::colliderDetail, &S::depthGuidance,
                    &S::normalGuidance, &S::focusRegion, &S::focusSize, &S::fineGrowth,
                    &S::occlusionGrowth, &S::pacedGrowth, &S::antialiasing,
                    &S::exposureCompensation, &S::backgroundMode, &S::cameraRefinement,
                    &S::sharperGrowth, &S::localTone, &S::cleanup, &S::saveCheckpoint,
                    &S::continueFromCheckpoint, &S::sceneExposure, &S::sceneTemperature,
                    &S::sceneTint, &S::sceneContrast, &S::sceneSaturation, &S::sceneMatchPhoto);
}

}  // namespace vesk
