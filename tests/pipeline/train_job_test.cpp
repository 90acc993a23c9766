/*
 * Checks how project settings become a training job, by comparing plain values without running a
 * trainer. trainerOptionsFor turns TrainingSettings into the trainer's own options, and
 * trainJobFor builds the whole job for a project: output paths, mesh presets, labels, resume point
 * and focus. The last test covers the names and the active flag of the run states. An empty path
 * or label in a job stands for an output that was not asked for.
 */
#include "pipeline/train_job.h"

#include "core/project_paths.h"
#include "pipeline/train_status.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Looks at a bare TrainJob, not one made by trainJobFor. Its mesh options equal the medium presets
// that MeshPresetsAndLabels expects, so the two have to change together.
TEST(TrainJob, DefaultsHoldOutEveryEighthViewAndKeepTheCheckpoint) {
  const TrainJob job;
  EXPECT_TRUE(job.evaluateHeldOut);
  EXPECT_TRUE(job.saveCheckpoint);
  EXPECT_TRUE(job.holdOut);
  EXPECT_EQ(job.holdOutEvery, 8);
  EXPECT_EQ(job.trainingResolution, 1600);
  EXPECT_EQ(job.options.technique, gs::Technique::MCMC);
  EXPECT_EQ(job.collider, (gs::ColliderOptions{256, 50000, 640}));
  EXPECT_EQ(job.texturedMesh, (gs::TexturedMeshOptions{384, 250000, 4096, 2048}));
  EXPECT_FALSE(job.focus);
  EXPECT_TRUE(job.plyPath.empty() && job.resumeFrom.empty() && job.projectName.empty());
}

// All four switches stay on for both techniques and only the technique changes, so a switch that
// is off in the result was cleared by the mapping. Under MCMC the request is dropped without an
// error.
TEST(TrainerOptionsFor, GrowthSwitchesAreVanillaOnly) {
  TrainingSettings settings;
  settings.fineGrowth = settings.occlusionGrowth = settings.pacedGrowth = true;
  settings.sharperGrowth = true;
  for (gs::Technique technique : {gs::Technique::Vanilla, gs::Technique::MCMC}) {
    SCOPED_TRACE(gs::techniqueName(technique));
    settings.technique = technique;
    const gs::TrainerOptions options = trainerOptionsFor(settings);
    const bool vanilla = technique == gs::Technique::Vanilla;
    EXPECT_EQ(options.technique, technique);
    EXPECT_EQ(options.fineGrowth, vanilla);
    EXPECT_EQ(options.occlusionGrowth, vanilla);
    EXPECT_EQ(options.pacedGrowth, vanilla);
    EXPECT_EQ(options.sharperGrowth, vanilla);
  }
}

TEST(TrainerOptionsFor, BackgroundModes) {
  using Background = TrainingSettings::Background;
  // One mode becomes two flags that are never both set here; black is the case where both are off.
  struct Case { Background mode; bool random, sky; };
  for (const Case& c : {Case{Background::Black, false, false}, Case{Background::Random, true, false},
                        Case{Background::Sky, false, true}}) {
    SCOPED_TRACE(backgroundName(c.mode));
    TrainingSettings settings;
    settings.backgroundMode = c.mode;
    const gs::TrainerOptions options = trainerOptionsFor(settings);
    EXPECT_EQ(options.randomBackground, c.random);
    EXPECT_EQ(options.skyBackground, c.sky);
  }
}

// Sets fields to explicit values and expects them back, then checks that options the settings do
// not touch here keep their fixed values even in such a customised run.
TEST(TrainerOptionsFor, CopiesTheSettingsAndKeepsTheTrainersConstants) {
  TrainingSettings settings;
  settings.iterations = 30000;
  settings.shDegree = 2;
  // Zero has to arrive as zero; it is a real choice and must not be taken for an unset field.
  settings.numDownscales = 0;
  settings.ssimWeight = 0.3f;
  settings.refineEvery = 200;
  settings.background = {0.1f, 0.2f, 0.3f};
  settings.splatBudget = 2000000;
  settings.exposureCompensation = settings.antialiasing = settings.depthGuidance = true;
  settings.normalGuidance = settings.localTone = settings.cameraRefinement = true;
  // Cleanup is on for default settings, as the last check of this block shows, so only false can
  // prove that the value is carried over.
  settings.cleanup = false;
  const gs::TrainerOptions options = trainerOptionsFor(settings);
  EXPECT_EQ(options.iterations, 30000);
  EXPECT_EQ(options.shDegree, 2);
  EXPECT_EQ(options.numDownscales, 0);
  EXPECT_FLOAT_EQ(options.ssimWeight, 0.3f);
  EXPECT_EQ(options.refineEvery, 200);
  EXPECT_EQ(options.background, settings.background);
  EXPECT_EQ(options.splatBudget, 2000000u);
  EXPECT_TRUE(options.exposureCompensation && options.antialiasing && options.depthGuidance);
  EXPECT_TRUE(options.normalGuidance && options.localTone && options.cameraRefinement);
  EXPECT_FALSE(options.cleanup);
  EXPECT_TRUE(trainerOptionsFor(TrainingSettings{}).cleanup);

  // Most constants are pinned to literal numbers, so changing a trainer default fails here;
  // meansLr is only compared with the default and may move with it.
  const gs::TrainerOptions defaults;
  EXPECT_EQ(options.shDegreeInterval, 1000);
  EXPECT_EQ(options.mcmcStartSplats, 150000u);
  EXPECT_EQ(options.refineStart, 500);
  EXPECT_EQ(options.opacityResetEvery, 3000);
  EXPECT_FLOAT_EQ(options.meansLr, defaults.meansLr);
  EXPECT_FLOAT_EQ(options.poseRotationLr, 0.017453292f);
  // The mapping sets no focus region; a job carries the wish separately in its focus field.
  EXPECT_FALSE(options.focusRegion);
}

// Builds the job twice from one project, first with most outputs off and then with more switched
// on, to show that each path appears only on request while the report and checkpoint paths are
// there from the start.
TEST(TrainJobFor, OutputPathsFollowTheExportSwitches) {
  Project project;
  project.name = "yard";
  project.folder = "/srv/scans/yard_quillane";
  // The two scene exports are set to opposite values, so mixing up their switches or paths would
  // be noticed.
  project.training.exportPLY = false;
  project.training.exportSplat = true;
  // A reference is enough because later edits touch only project.training, not the folder.
  const std::string& folder = project.folder;

  // The dataset lies outside the project folder on purpose: outputs must follow the project's
  // folder, not the place the images come from.
  TrainJob job = trainJobFor(project, "/data/imported");
  EXPECT_EQ(job.datasetFolder, "/data/imported");
  EXPECT_EQ(job.plyPath, "");
  EXPECT_EQ(job.splatPath, sceneSplatPath(folder));
  EXPECT_EQ(job.reportPath, trainingLogPath(folder));
  EXPECT_EQ(job.checkpointPath, checkpointPath(folder));
  EXPECT_EQ(job.exposurePath, exposureJsonPath(folder));
  EXPECT_EQ(job.lookPath, lookJsonPath(folder));
  EXPECT_EQ(job.projectName, "yard");
  EXPECT_EQ(job.settings, project.training);
  // These are compared with the project's own values instead of literals, so the test holds
  // whatever the defaults are.
  EXPECT_EQ(job.holdOut, project.training.evalMode);
  EXPECT_EQ(job.holdOutEvery, project.training.testEvery);
  EXPECT_EQ(job.trainingResolution, project.training.trainingResolution);
  // Meshes not asked for: no paths, no labels, the medium presets.
  EXPECT_EQ(job.colliderPath, "");
  EXPECT_EQ(job.colliderLabel, "");
  EXPECT_EQ(job.collider, (gs::ColliderOptions{256, 50000, 640}));
  EXPECT_EQ(job.glbPath, "");
  EXPECT_EQ(job.texturedMeshLabel, "");
  EXPECT_EQ(job.resumeFrom, "");
  EXPECT_FALSE(job.focus);

  project.training.exportPLY = true;
  // The test creates no checkpoint file, so resumeFrom is expected to follow from the switch
  // alone. It is the same path the job saves to, which means a continued run reads and writes one
  // file.
  project.training.continueFromCheckpoint = true;
  project.training.focusRegion = true;
  project.training.focusSize = gs::FocusSize::Wide;
  job = trainJobFor(project, "/data/imported");
  EXPECT_EQ(job.plyPath, scenePlyPath(folder));
  EXPECT_EQ(job.resumeFrom, checkpointPath(folder));
  EXPECT_EQ(job.focus, gs::FocusSize::Wide);
}

// Uses one detail level for both meshes and checks numbers and labels together, since the labels
// must describe the presets really chosen.
TEST(TrainJobFor, MeshPresetsAndLabels) {
  struct Case {
    gs::MeshDetail detail;
    int textureSize;
    gs::ColliderOptions collider;
    gs::TexturedMeshOptions textured;
    const char* colliderLabel;
    const char* texturedLabel;
  };
  using D = gs::MeshDetail;
  // The texture size is checked against what is supported: 1000 in the high case becomes 4096, and
  // the label names 4096 too, not the requested number. 2048, 4096 and 8192 pass through
  // unchanged. Ultra enlarges only the textured mesh; its collider has the same limits as high,
  // though its label still says ultra.
  for (const Case& c : {
           Case{D::Low, 2048, {128, 10000, 640}, {256, 100000, 2048, 2048}, "low detail",
                "low detail, 2048 px texture"},
           Case{D::Medium, 4096, {256, 50000, 640}, {384, 250000, 4096, 2048}, "medium detail",
                "medium detail, 4096 px texture"},
           Case{D::High, 1000, {384, 200000, 640}, {512, 600000, 4096, 2048}, "high detail",
                "high detail, 4096 px texture"},
           Case{D::Ultra, 8192, {384, 200000, 640}, {640, 1200000, 8192, 2048}, "ultra detail",
                "ultra detail, 8192 px texture"},
       }) {
    SCOPED_TRACE(c.colliderLabel);
    Project project;
    // The folder is only used to form paths, so a short made-up one will do.
    project.folder = "/p";
    project.training.exportCollider = project.training.exportTexturedMesh = true;
    project.training.colliderDetail = project.training.texturedMeshDetail = c.detail;
    project.training.textureSize = c.textureSize;
    const TrainJob job = trainJobFor(project, "/p/dataset");
    EXPECT_EQ(job.colliderPath, colliderPath("/p"));
    EXPECT_EQ(job.glbPath, sceneGlbPath("/p"));
    EXPECT_EQ(job.collider, c.collider);
    EXPECT_EQ(job.texturedMesh, c.textured);
    EXPECT_EQ(job.colliderLabel, c.colliderLabel);
    EXPECT_EQ(job.texturedMeshLabel, c.texturedLabel);
  }
}

TEST(TrainStatus, StateNames) {
  using State = TrainStatus::State;
  // Active covers everything from loading to exporting, a paused run included; idle and the three
  // end states are not active. The casts to 9 and -1 stand for values without a name: they must
  // give an empty string, never a null pointer, and count as inactive.
  struct Case { State state; const char* name; bool active; };
  for (const Case& c : {Case{State::Idle, "Idle", false}, Case{State::Loading, "Loading", true},
                        Case{State::Training, "Training", true}, Case{State::Paused, "Paused", true},
                        Case{State::Evaluating, "Evaluating", true},
                        Case{State::Exporting, "Exporting", true}, Case{State::Done, "Done", false},
                        Case{State::Failed, "Failed", false}, Case{State::Stopped, "Stopped", false},
                        Case{static_cast<State>(9), "", false},
                        Case{static_cast<State>(-1), "", false}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    // Compares the characters, not the pointers, and also fails on null.
    EXPECT_STREQ(trainStateName(c.state), c.name);
    EXPECT_EQ(isRunActive(c.state), c.active);
  }
}

}  // namespace
}  // namespace vesk
