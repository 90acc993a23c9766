#include "pipeline/engine.h"

#include "core/log_store.h"
#include "files/splat_file.h"
#include "gs/gpu/vulkan_context.h"
#include "selfcheck/synthetic_dataset.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The export's steps are the status text while it runs; afterwards the run's text is back, so
// the status bar does not go on naming a step that ended long ago.
class MeshExportStatus : public testsupport::TempFolderTest {};

TEST_F(MeshExportStatus, TheTextBeforeTheExportIsBackOnceItEnds) {
  SyntheticDatasetOptions options;
  options.views = 8, options.width = 96, options.height = 72, options.splats = 3000;
  const SyntheticDataset dataset = makeSyntheticDataset(options);
  writeSyntheticDataset(dataset, path("dataset"), options.sparsePoints);
  std::filesystem::create_directories(path("output"));
  gs::writeSplatPly(path("output/scene.ply"), dataset.truth, "");
  LogStore log{5000};
  Engine engine(gs::openVulkanContext(), &log);
  engine.updateStatus([](TrainStatus& status) {
    status.state = TrainStatus::State::Done;
    status.text = "Done";
  });
  MeshExportJob job;
  job.scenePath = path("output/scene.ply");
  job.solveFolder = path("dataset");
  job.colliderPath = path("output/collider.obj");
  job.collider = {128, 2000, 640};
  job.colliderLabel = "low detail";
  engine.exportMeshes(job);
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (engine.isBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(engine.isBusy());
  ASSERT_TRUE(std::filesystem::exists(path("output/collider.obj")));
  EXPECT_EQ(engine.status().text, "Done");
}

}  // namespace
}  // namespace vesk
