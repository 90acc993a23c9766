/*
 * Turns a project's training settings into the self-contained job the engine runs.
 * trainerOptionsFor translates the settings into trainer options; trainJobFor adds the dataset,
 * the resolution, the hold-out choice and the file paths. An optional output that was not asked
 * for keeps its empty path, which tells the engine not to write it.
 */
#include "pipeline/train_job.h"

#include "core/project_paths.h"

namespace vesk {

gs::TrainerOptions trainerOptionsFor(const TrainingSettings& settings) {
  // Fields not set below keep the trainer's defaults. focusRegion is one of them: the focus
  // travels in the job's own focus field.
  gs::TrainerOptions options;
  options.technique = settings.technique;
  options.iterations = settings.iterations;
  options.shDegree = settings.shDegree;
  options.numDownscales = settings.numDownscales;
  options.ssimWeight = settings.ssimWeight;
  options.refineEvery = settings.refineEvery;
  options.background = settings.background;
  options.splatBudget = settings.splatBudget;

  // MCMC places its splats by its own schedule: the growth switches are Vanilla's alone.
  const bool vanilla = settings.technique == gs::Technique::Vanilla;
  // A project set to MCMC may still carry these switches from earlier use. Clearing them here also
  // keeps finer growth out of the training report, whose list does not test the technique for it.
  options.fineGrowth = vanilla && settings.fineGrowth;
  options.occlusionGrowth = vanilla && settings.occlusionGrowth;
  options.pacedGrowth = vanilla && settings.pacedGrowth;
  options.sharperGrowth = vanilla && settings.sharperGrowth;

  options.exposureCompensation = settings.exposureCompensation;
  options.antialiasing = settings.antialiasing;
  options.depthGuidance = settings.depthGuidance;
  options.normalGuidance = settings.normalGuidance;
  options.cleanup = settings.cleanup;
  options.localTone = settings.localTone;
  options.cameraRefinement = settings.cameraRefinement;
  // One mode becomes two switches, of which at most one is on; any other mode leaves both off.
  options.randomBackground = settings.backgroundMode == TrainingSettings::Background::Random;
  options.skyBackground = settings.backgroundMode == TrainingSettings::Background::Sky;
  return options;
}

TrainJob trainJobFor(const Project& project, const std::string& datasetFolder) {
  const TrainingSettings& settings = project.training;
  const std::string& folder = project.folder;
  TrainJob job;
  job.datasetFolder = datasetFolder;
  job.trainingResolution = settings.trainingResolution;
  job.holdOut = settings.evalMode;
  job.holdOutEvery = settings.testEvery;
  job.options = trainerOptionsFor(settings);
  if (settings.exportPLY) job.plyPath = scenePlyPath(folder);
  if (settings.exportSplat) job.splatPath = sceneSplatPath(folder);
  // The report and checkpoint paths are set whatever the export choices are; saveCheckpoint
  // carries the choice of saving one.
  job.reportPath = trainingLogPath(folder);
  job.checkpointPath = checkpointPath(folder);
  if (settings.exportCollider) {
    job.colliderPath = colliderPath(folder);
    job.collider = gs::colliderOptionsFor(settings.colliderDetail);
    job.colliderLabel = gs::meshDetailName(settings.colliderDetail) + " detail";
  }
  if (settings.exportTexturedMesh) {
    job.glbPath = sceneGlbPath(folder);
    job.texturedMesh = gs::texturedMeshOptionsFor(settings.texturedMeshDetail, settings.textureSize);
    // The size is read from the finished mesh options, not from the setting, so the label shows
    // what the mesh will be made with.
    job.texturedMeshLabel = gs::meshDetailName(settings.texturedMeshDetail) + " detail, " +
                            std::to_string(job.texturedMesh.textureSize) + " px texture";
  }
  // Only the wish to continue is looked at. runTrain clears this path and sets it again once the
  // checkpoint has passed its check.
  if (settings.continueFromCheckpoint) job.resumeFrom = checkpointPath(folder);
  job.saveCheckpoint = settings.saveCheckpoint;
  if (settings.focusRegion) job.focus = settings.focusSize;
  job.settings = settings;
  job.exposurePath = exposureJsonPath(folder);
  job.lookPath = lookJsonPath(folder);
  job.projectName = project.name;
  return job;
}

}  // namespace vesk
