/*
 * Exports meshes from a saved scene through the engine and checks the files and log lines that
 * result. Each job test starts from a small synthetic dataset written to disk, with its true
 * splats saved as the scene and a warm colour look recorded in that file's header. A job names the
 * scene, the camera solve and up to two outputs, a collider and a textured mesh; the engine works
 * on it in the background while the test polls until it is no longer busy. The first test covers
 * the progress reporter alone, which needs no engine.
 */
#include "pipeline/engine.h"

#include "core/log_store.h"
#include "files/look_files.h"
#include "files/splat_file.h"
#include "gs/gpu/vulkan_context.h"
#include "mesh/mesh_file.h"
#include "selfcheck/synthetic_dataset.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MeshProgressReporter, LogsEachStepAndEachQuarterOnce) {
  std::vector<std::string> texts, lines;
  const gs::Progress progress = meshProgressReporter(
      "Building the mesh collider", [&](const std::string& t) { texts.push_back(t); },
      [&](const std::string& l) { lines.push_back(l); });
  // Forty calls that differ only in their counter are one step: the first is logged and the rest
  // are not, while the status text follows every call up to 40/40.
  for (int i = 1; i <= 40; ++i) progress("Measuring the surface " + std::to_string(i) + "/40", std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{"  Measuring the surface 1/40"});
  EXPECT_EQ(texts.back(), "Building the mesh collider \xC2\xB7 Measuring the surface 40/40");
  // These fractions fall in four different quarters, so each adds a line: 1 + 4 = 5.
  for (double f : {0.1, 0.3, 0.6, 0.9}) progress("Colouring the texture", f);
  EXPECT_EQ(lines.size(), 5u);
  // 0.95 is in the same quarter as 0.9, so nothing more is logged.
  progress("Colouring the texture", 0.95);
  EXPECT_EQ(lines.size(), 5u);
}

class MeshExportJobTest : public testsupport::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    SyntheticDatasetOptions options;
    options.views = 8;
    options.width = 96;
    options.height = 72;
    options.splats = 3000;
    const SyntheticDataset dataset = makeSyntheticDataset(options);
    writeSyntheticDataset(dataset, path("dataset"), options.sparsePoints);
    fs::create_directories(path("output"));
    // Scales red by 1.2 and blue by 0.8 and leaves green alone. The look is stored in the header
    // comments, which is how an export learns what the saved colours already carry.
    gs::SceneLook warm;
    warm.m = {1.2f, 0, 0, 0, 1, 0, 0, 0, 0.8f};
    writeSplatPly(path("output/scene.ply"), dataset.truth, "Quillane test\ncomment " + gs::lookComments(warm));
  }

  // A complete request for both outputs, with the look left at its default. Tests change a copy;
  // an empty output path means that mesh is not built.
  MeshExportJob job() const {
    MeshExportJob job;
    job.scenePath = path("output/scene.ply");
    job.solveFolder = path("dataset");
    job.colliderPath = path("output/collider.obj");
    job.glbPath = path("output/scene.glb");
    job.collider = {128, 2000, 640};
    job.texturedMesh = {128, 2000, 1024, 256};
    job.colliderLabel = "low detail";
    job.texturedMeshLabel = "low detail, 1024 px texture";
    return job;
  }

  bool hasLineStarting(std::int32_t level, const std::string& prefix) const {
    for (const LogLine& line : log_.recentLines())
      if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Blocks until the job has ended or 300 seconds have passed. The check does not end the test, so
  // later checks still report what was logged.
  void run(const MeshExportJob& request) {
    engine_.exportMeshes(request);  // busy from here until the job has ended
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (engine_.isBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(engine_.isBusy());
  }

  LogStore log_{5000};
  // Declared after the log it points to, so it is destroyed first and cannot write to a log that
  // is gone.
  Engine engine_{gs::openVulkanContext(), &log_};
};

TEST_F(MeshExportJobTest, WritesBothMeshesFromTheSavedScene) {
  run(job());
  EXPECT_TRUE(hasLineStarting(0, "Exporting meshes from scene.ply (3000 splats), without training"));
  EXPECT_TRUE(hasLineStarting(1, "Wrote collider.obj \xE2\x80\x94 "));
  EXPECT_TRUE(hasLineStarting(1, "Wrote scene.glb \xE2\x80\x94 "));
  // An empty prefix matches any text, so this says there is no line of level 3 at all.
  EXPECT_FALSE(hasLineStarting(3, ""));
  const MeshFile collider = readMeshFile(path("output/collider.obj"));
  // Three indices make a triangle, so the requested limit of 2000 allows at most 6000.
  EXPECT_LE(collider.indices.size(), 3u * 2000);
  const MeshFile glb = readMeshFile(path("output/scene.glb"));
  EXPECT_GT(glb.width, 0);
  // The request asks for the identity look: that is what the file records.
  EXPECT_NE(testsupport::readBytes(path("output/scene.glb")).find("\"red\":[1,0,0]"), std::string::npos);
}

TEST_F(MeshExportJobTest, TheTextureCarriesTheRequestedLookNotTheFilesOne) {
  // The file's colours carry a warm look; asked for that same look the texture keeps it, asked
  // for none it is undone.
  const auto meanRedOverBlue = [this](const gs::SceneLook& look) {
    MeshExportJob request = job();
    // Leaves just the textured mesh to build. Each call overwrites scene.glb, so the ratio is
    // taken before the next export.
    request.colliderPath.clear();
    request.look = look;
    run(request);
    const MeshFile mesh = readMeshFile(path("output/scene.glb"));
    double red = 0, blue = 0;
    // Red is in the lowest byte of a pixel and blue in the third, bits 16 to 23.
    for (std::uint32_t p : mesh.pixels) {
      red += p & 255;
      blue += (p >> 16) & 255;
    }
    // The lower bound of 1 avoids a division by zero if the texture has no blue.
    return red / std::max(1.0, blue);
  };
  gs::SceneLook warm;
  warm.m = {1.2f, 0, 0, 0, 1, 0, 0, 0, 0.8f};
  const double kept = meanRedOverBlue(warm);
  const double undone = meanRedOverBlue(gs::SceneLook{});
  // Keeping the look leaves red at 1.2 and blue at 0.8 times the neutral colours, so the two
  // ratios should differ by 1.2 / 0.8 = 1.5.
  EXPECT_NEAR(kept / undone, 1.5, 0.15);
}

TEST_F(MeshExportJobTest, StopDuringTheColliderSkipsTheTexturedMesh) {
  engine_.exportMeshes(job());
  // Called straight after the request, perhaps before the worker has picked the job up, so the
  // stop must not be lost when the job begins.
  engine_.stopMeshExport();
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (engine_.isBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hasLineStarting(2, "The mesh collider was cancelled."));
  EXPECT_FALSE(hasLineStarting(0, "Building the textured mesh"));
  // A cancelled collider leaves no file behind, not even a partial one.
  EXPECT_FALSE(fs::exists(path("output/collider.obj")));
  EXPECT_FALSE(fs::exists(path("output/scene.glb")));
}

TEST_F(MeshExportJobTest, RefusesWhatCannotBeMeshedAndKeepsTheOldFiles) {
  // Stands in for an earlier export, so a refused job that touched its output would be noticed.
  testsupport::writeBytes(path("output/collider.obj"), "old");
  MeshExportJob noSolve = job();
  noSolve.solveFolder = path("nowhere");
  run(noSolve);
  EXPECT_TRUE(hasLineStarting(3, "Could not export the meshes: the scene has no camera solve beside it"));
  EXPECT_EQ(testsupport::readBytes(path("output/collider.obj")), "old");

  MeshExportJob neither = job();
  // With both paths empty the scene is still opened and announced, but no build starts. The log
  // holds the lines of the first run as well, so the check below also shows that the refused job
  // had not begun building.
  neither.colliderPath.clear();
  neither.glbPath.clear();
  run(neither);
  EXPECT_TRUE(hasLineStarting(0, "Exporting meshes from scene.ply"));
  EXPECT_FALSE(hasLineStarting(0, "Building the"));

  gs::SplatParams none;
  writeSplatPly(path("output/empty.ply"), none, "");
  // The solve folder stays valid here, so the refusal comes from the scene having no splats.
  MeshExportJob empty = job();
  empty.scenePath = path("output/empty.ply");
  run(empty);
  EXPECT_TRUE(hasLineStarting(3, "Could not export the meshes: the scene has no splats"));
}

}  // namespace
}  // namespace vesk
