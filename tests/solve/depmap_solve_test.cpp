#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/colmap_model.h"
#include "files/colmap_observations.h"
#include "tests/support/colmap_cli.h"
#include "tests/support/plane_scene.h"
#include "tests/support/stand_in_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A textured slanted plane with waves, filmed along a line, with the true inverse depth in blue: COLMAP
// finds and matches the features, Depmap places the cameras with the stand-in depth model.
class DepmapSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "COLMAP is not installed";
    project_.folder = (folder_.path() / "project").string();
    fs::create_directories(framesDir(project_.folder));
    for (int i = 1; i <= kViews; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05d.png", i);
      names_.emplace_back(name);
    }
    centres_ = testsupport::writePlaneScene(framesDir(project_.folder), (folder_.path() / "truth").string(), names_,
                                            cameras_);
    testsupport::useStandInTools((folder_.path() / "tools").string(),
                                 {true, false, testsupport::planeStandInFocal(cameras_)});
    project_.sparse.solver = SolverKind::Depmap;
    project_.sparse.matcher = Matcher::Exhaustive;
    project_.sparse.useGPU = false;
    project_.sparse.densePoints = false;
    project_.knownIntrinsics = KnownIntrinsics{300, 300, 160, 120, "PINHOLE"};
  }
  void TearDown() override { testsupport::resetTools(); }

  static constexpr int kViews = 8;
  colmaptest::ScratchFolder folder_{"depmap-solve"};
  testsupport::PlaneCameras cameras_{320, 240, 300.0, 0.3, 1, true, 0.6};
  std::vector<std::string> names_;
  std::vector<double> centres_;
  Project project_;
  LogStore log_{5000};
  std::atomic<bool> cancel_{false};
};

TEST_F(DepmapSolve, EveryViewIsPlacedOnItsTrueCamera) {
  ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
  const ColmapRunner::Result result = runner.solveProject(project_, {}, {}, false, nullptr);
  std::string lines;
  for (const LogLine& line : log_.recentLines()) lines += line.text + "\n";
  EXPECT_EQ(result.imagesRegistered, kViews) << lines;
  EXPECT_NE(lines.find("Depmap: placing cameras with depth"), std::string::npos) << lines;

  const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(sparseDir(project_) + "/0", false);
  ASSERT_EQ(model.images.size(), static_cast<std::size_t>(kViews));
  std::vector<depth::D3> solved;
  std::vector<depth::D3> truth;
  std::vector<depth::Mat3> rotations;
  for (const gs::colmap::Image& image : model.images) {
    const depth::Pose pose{depth::rotationFromQuaternion({image.qw, image.qx, image.qy, image.qz}), {image.tx, image.ty, image.tz}};
    solved.push_back(pose.centre());
    rotations.push_back(pose.rotation);
    const auto index = static_cast<std::size_t>(std::find(names_.begin(), names_.end(), image.name) - names_.begin());
    truth.push_back({centres_[index], 0.0, 0.0});
  }
  const std::optional<depth::Similarity> fit = depth::fitSimilarity(solved, truth);
  ASSERT_TRUE(fit.has_value());
  // The scene's size: the diagonal of the true points' box.
  depth::D3 low{1e9, 1e9, 1e9}, high{-1e9, -1e9, -1e9};
  for (const gs::colmap::PointRecord& p : gs::colmap::readPointList((folder_.path() / "truth").string())) {
    low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
  }
  const double size = std::hypot(high.x - low.x, high.y - low.y, high.z - low.z);
  for (std::size_t v = 0; v < solved.size(); ++v) {
    const depth::D3 s = fit->rotation.apply(solved[v]);
    const depth::D3 placed{fit->scale * s.x + fit->translation.x, fit->scale * s.y + fit->translation.y,
                           fit->scale * s.z + fit->translation.z};
    EXPECT_LT(std::hypot(placed.x - truth[v].x, placed.y - truth[v].y, placed.z - truth[v].z), 0.01 * size) << v;
    // The true cameras all share one rotation: each solved one relative to the first is the
    // identity (the centres lie on a line, which leaves the fit's roll about it free).
    const depth::Mat3 got = rotations[v].compose(rotations[0].transposed());
    const double trace = got.rows[0].x + got.rows[1].y + got.rows[2].z;
    EXPECT_LT(std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / M_PI, 0.5) << v;
  }
  // Nothing of the solve's work is left; the dataset has its maps from the kept depth.
  EXPECT_FALSE(fs::exists(project_.colmapDir() + "/depmap"));
  EXPECT_FALSE(fs::exists(project_.depthReuseDir()));
  EXPECT_TRUE(fs::is_regular_file(datasetDir(project_.folder) + "/depths/f00001.png")) << lines;
  EXPECT_NE(lines.find("of the dataset's depth maps made from the solve's"), std::string::npos) << lines;
}

TEST_F(DepmapSolve, ACancelledSolveLeavesNoWorkFolder) {
  int reports = 0;
  ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
  std::string thrown = "no exception";
  try {
    runner.solveProject(project_, [&](const std::string& text, std::optional<double>) {
      if (text.rfind("Depmap", 0) == 0 && ++reports == 3) cancel_.store(true);
    }, {}, false, nullptr);
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  // The pipeline tells a cancel from a failure by this text.
  EXPECT_EQ(thrown, "Cancelled");
  EXPECT_GE(reports, 3);
  EXPECT_FALSE(fs::exists(project_.colmapDir() + "/depmap"));
  EXPECT_FALSE(fs::exists(project_.depthReuseDir()));
}

}  // namespace
}  // namespace vesk
