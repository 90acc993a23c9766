// The runner's steps against the real COLMAP on a few small rendered frames.

#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/colmap_model.h"
#include "files/image_io.h"
#include "files/colmap_database.h"
#include "gs/gpu/vulkan_context.h"
#include "tests/support/colmap_cli.h"
#include "tests/solve/wall_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::ScratchFolder;

constexpr int kWidth = colmaptest::kWallWidth;

void renderFrames(const fs::path& folder, const std::vector<std::string>& names) {
  colmaptest::renderWallFrames(folder, names);
}

// Each test gets its own project of five small frames in a scratch folder and collects the log,
// texts and fractions of the runner it creates.
class ColmapSteps : public ::testing::Test {
 protected:
  // The check comes before any rendering, and a skip here also keeps the test body from running.
  // Image size and feature count are kept low so that real runs stay short. The folders are made
  // here because the frames and the database have to be in place under the project.
  void SetUp() override {
    if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "colmap is not installed";
    project_.folder = (scratch_.path() / "project").string();
    project_.sparse.maxImageSize = kWidth;
    project_.sparse.maxFeatures = 1500;
    fs::create_directories(project_.folder + "/colmap");
    renderFrames(project_.folder + "/frames", names_);
  }
  // Reports without a fraction add only a text, so the two lists differ in length and an index
  // into one does not fit the other.
  ColmapRunner::Progress progress() {
    return [this](const std::string& text, std::optional<double> fraction) {
      if (fraction) fractions_.push_back(*fraction);
      texts_.push_back(text);
    };
  }
  // Compares whole lines, so an expected text must match the logged sentence exactly.
  bool logHas(const std::string& text) const {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  bool reported(const std::string& text) const {
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  }

  ScratchFolder scratch_{"colmap-steps"};
  // Sorted by name; the comma one last.
  std::vector<std::string> names_ = {"f00000.png", "f00001.png", "f00002.png", "f00003.png",
                                     "shot,4.png"};
  LogStore log_{5000};
  std::atomic<bool> cancel_{false};
  Project project_;
  std::vector<double> fractions_;
  std::vector<std::string> texts_;
};

// Covers the way back from the GPU: the first run dies with SIGABRT, the runner logs why, and the
// same extraction is repeated on the CPU. The features in the database and the final fraction of
// 1.0 therefore come from the second run.
TEST_F(ColmapSteps, ExtractsOnTheCpuAfterTheGpuFailsAndMatches) {
  project_.sparse.useGPU = true;  // aborts without a display: the CPU run follows
  ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
  runner.extractFeatures(project_, nullptr, "", "Extracting features", progress());
  // The step's own failure message is nested in the sentence, with -6 standing for the abort
  // signal.
  EXPECT_TRUE(logHas("COLMAP could not use the GPU for feature_extractor (Extracting features "
                     "failed (COLMAP exit code -6)) \xE2\x80\x94 running it on the CPU instead."));
  ASSERT_FALSE(fractions_.empty());
  EXPECT_DOUBLE_EQ(fractions_.back(), 1.0);  // "Processed file [5/5]"
  {
    // The inner scope closes this connection before the matcher, a separate process, opens the
    // same database.
    ColmapDatabase db(databasePath(project_));
    const std::vector<ColmapDatabase::Image> images = db.images();
    ASSERT_EQ(images.size(), names_.size());
    for (const ColmapDatabase::Image& image : images) {
      EXPECT_GT(image.descriptorCount, 100) << image.name;
    }
    EXPECT_EQ(images.back().name, "shot,4.png");
  }

  // With the GPU switched off here, matching goes straight to the CPU. Five images fit into a
  // single block, hence "1/1" in the report below.
  project_.sparse.useGPU = false;
  runner.matchWithColmap(project_, Matcher::Exhaustive, false, "", progress());
  EXPECT_TRUE(reported("Matching features on the CPU 1/1"));
  ColmapDatabase db(databasePath(project_));
  // Five frames in a row have 4 neighbouring pairs out of 10 possible ones. More may verify, so
  // only the lower bound is checked.
  EXPECT_GE(db.verifiedPairs(15).size(), names_.size() - 1);  // at least each neighbour
}

TEST_F(ColmapSteps, FindsLoopClosuresWithAVocabularyTree) {
  // An overlap of 1 pairs each image only with the next, which leaves the wider pairs for the loop
  // closure to find.
  project_.sparse.sequentialOverlap = 1;
  ColmapRunner runner(findColmap(""), &log_, &cancel_, &gs::openVulkanContext());
  runner.extractFeatures(project_, nullptr, "", "Extracting features", progress());
  const std::string tree = (scratch_.path() / "tree.bin").string();
  // The tree is built from the descriptors in the project's database, so extraction has to come
  // first. A few words and iterations are enough for five images.
  const colmaptest::ColmapRun built = colmaptest::runColmap(
      {"vocab_tree_builder", "--database_path", databasePath(project_), "--vocab_tree_path", tree,
       "--num_visual_words", "256", "--num_iterations", "3"},
      scratch_.path() / "logs");
  ASSERT_EQ(built.exitCode, 0) << built.output;

  // Passing a tree is what adds the loop closure to sequential matching. For the single query, 5
  // images less itself and its one neighbour leave 3 new pairs.
  runner.match(project_, Matcher::Sequential, tree, progress());
  // The first image is the one query; every image but its sequential neighbour is new, the
  // one whose name holds a comma too.
  EXPECT_TRUE(logHas("Loop closure: 3 more pairs from 1 query images"));
  EXPECT_TRUE(reported("Finding loop closures 1/1"));
  EXPECT_TRUE(reported("Verifying matches"));
}

// The GPU matcher's matches, verified by COLMAP, give about the pairs COLMAP's own exhaustive
// matcher gives on a copy of the same features, and COLMAP's mapper places every image.
TEST_F(ColmapSteps, GpuMatchesVerifyLikeColmapsOwn) {
  project_.sparse.useGPU = false;
  ColmapRunner runner(findColmap(""), &log_, &cancel_, &gs::openVulkanContext());
  runner.extractFeatures(project_, nullptr, "", "Extracting features", progress());
  // The copy is taken after extraction and before matching, so both matchers start from identical
  // features and neither sees the other's pairs.
  const fs::path copy = scratch_.path() / "colmap-copy.db";
  fs::copy_file(databasePath(project_), copy);

  runner.match(project_, Matcher::Exhaustive, "", progress());
  const colmaptest::ColmapRun own = colmaptest::runColmap(
      {"exhaustive_matcher", "--database_path", copy.string(), "--SiftMatching.use_gpu", "0"},
      scratch_.path() / "logs");
  ASSERT_EQ(own.exitCode, 0) << own.output;
  // Both databases are read with the same threshold, otherwise the two counts could not be
  // compared.
  const std::size_t gpuPairs = ColmapDatabase(databasePath(project_)).verifiedPairs(15).size();
  const std::size_t colmapPairs = ColmapDatabase(copy.string()).verifiedPairs(15).size();
  EXPECT_GE(gpuPairs, names_.size() - 1);
  // The counts are unsigned, so they become doubles before the subtraction; a smaller GPU count
  // would otherwise wrap to a huge number. The tolerance is a tenth of COLMAP's count: against 10
  // pairs, 9 passes and 8 does not.
  EXPECT_LE(std::abs(static_cast<double>(gpuPairs) - static_cast<double>(colmapPairs)),
            0.1 * static_cast<double>(colmapPairs))
      << gpuPairs << " pairs against COLMAP's " << colmapPairs;

  // The mapper needs an existing output folder and writes each model into a numbered subfolder.
  // Finding all images in "0" means they were joined into one model and not split over several.
  const fs::path sparse = scratch_.path() / "sparse";
  fs::create_directories(sparse);
  const colmaptest::ColmapRun mapped = colmaptest::runColmap(
      {"mapper", "--database_path", databasePath(project_), "--image_path", project_.folder + "/frames",
       "--output_path", sparse.string()},
      scratch_.path() / "logs");
  ASSERT_EQ(mapped.exitCode, 0) << mapped.output;
  ASSERT_TRUE(gs::colmap::hasModel((sparse / "0").string())) << mapped.output;
  EXPECT_EQ(gs::colmap::readReconstruction((sparse / "0").string(), false).images.size(), names_.size());
}

// Builds a minimal COLMAP text model by hand: one fisheye camera shared by two images and no
// points. Undistortion must turn it into a dataset in the project folder that has a perspective
// camera and still holds both images.
TEST_F(ColmapSteps, UndistortsAnImportedFisheyeReconstruction) {
  const fs::path imported = scratch_.path() / "imported";
  renderFrames(imported / "images", {"a.png", "b.png"});
  fs::create_directories(imported / "sparse" / "0");
  // The fields are id, model, width, height, two focal lengths, the principal point and four
  // distortion coefficients. The stream is a temporary, so the file is written and closed by the
  // end of the statement, before COLMAP reads it.
  std::ofstream(imported / "sparse" / "0" / "cameras.txt")
      << "1 OPENCV_FISHEYE 320 240 200 200 160 120 0.05 0.01 0 0\n";
  // Each image takes two lines, the pose and then its 2D points. The empty second line has to be
  // there even without points, or the next image would be read as the points of this one.
  std::ofstream(imported / "sparse" / "0" / "images.txt")
      << "1 1 0 0 0 0 0 0 1 a.png\n\n2 1 0 0 0 -0.2 0 0 1 b.png\n\n";
  // Creates an empty file, because the reader expects all three parts of the model.
  std::ofstream(imported / "sparse" / "0" / "points3D.txt");
  project_.externalDataset = imported.string();

  ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
  ASSERT_TRUE(runner.undistort(project_, progress()));
  const std::string dataset = project_.folder + "/dataset";
  // Checked before the model is read, so a result in the wrong folder fails here with its path.
  ASSERT_EQ(gs::colmap::findModel(dataset), dataset + "/sparse/0");
  const gs::colmap::Reconstruction model =
      gs::colmap::readReconstruction(dataset + "/sparse/0", false);
  ASSERT_EQ(model.cameras.size(), 1u);
  EXPECT_TRUE(model.cameras.begin()->second.isPerspective());
  EXPECT_EQ(model.images.size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(dataset + "/images/a.png"));
  // COLMAP's undistorter also prepares a folder for dense stereo, which must not be left in the
  // dataset, while the undistorted.txt file must be there when the step is done.
  EXPECT_FALSE(fs::exists(dataset + "/stereo"));
  EXPECT_TRUE(fs::is_regular_file(dataset + "/undistorted.txt"));
}

}  // namespace
}  // namespace vesk
