/*
 * Checks how a project's state is worked out from the files in its folder: which dataset to train
 * from, what has been produced so far and which speedmap model to use. The fixture gives each test
 * a fresh project folder, and the tests add, overwrite or remove files step by step, asking again
 * after each change. Order matters within a test, since later expectations build on files left by
 * earlier steps.
 */
#include "files/project_files.h"

#include "core/project.h"
#include "core/project_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Replaces existing contents, which lets a test overwrite a good model file with a broken one.
void touch(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A text model with the given number of registered images.
void writeModel(const fs::path& folder, int images) {
  touch(folder / "cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n");
  std::string lines;
  // COLMAP's text format uses two lines per image: the pose with camera id and name, then its 2D
  // points. The second is blank here but must be present, or the next image would be read as
  // points.
  for (int i = 1; i <= images; ++i) lines += std::to_string(i) + " 1 0 0 0 0 0 0 1 f" + std::to_string(i) + ".jpg\n\n";
  touch(folder / "images.txt", lines);
}

class ProjectFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears leftovers from a
    // run that ended before TearDown.
    root_ = fs::temp_directory_path() /
            ("vesk_contents_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "p");
    project_.folder = (root_ / "p").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  Project project_;
};

TEST_F(ProjectFolder, AnImportedProjectTrainsFromItsOwnDatasetOnlyOnceOneWasMade) {
  const fs::path external = root_ / "capture";
  writeModel(external / "sparse" / "0", 3);
  EXPECT_EQ(project_.datasetReady(), datasetDir(project_.folder));
  project_.externalDataset = external.string();

  writeModel(fs::path(datasetDir(project_.folder)) / "sparse" / "0", 2);
  EXPECT_EQ(project_.datasetReady(), external.string());  // no marker yet
  touch(undistortedMarkerPath(project_.folder));
  EXPECT_EQ(project_.datasetReady(), datasetDir(project_.folder));
  // The marker stays while the model goes, so both are needed before the project's own dataset
  // replaces the external one.
  fs::remove_all(fs::path(datasetDir(project_.folder)) / "sparse");
  EXPECT_EQ(project_.datasetReady(), external.string());  // a marker without a model

  EXPECT_FALSE(hasSpeedmapDataset(project_));
  touch(speedmapTxtPath(project_.folder));
  EXPECT_TRUE(hasSpeedmapDataset(project_));  // the external model counts
}

TEST_F(ProjectFolder, FindsFramesModelAndScene) {
  const fs::path frames = framesDir(project_.folder);
  // Three of these count: a.jpg, B.JPG and c.png. The hidden file, the text file, the folder
  // called d.jpg and the image inside lens0 do not.
  for (const char* name : {"a.jpg", "B.JPG", "c.png", ".hidden.jpg", "notes.txt"}) touch(frames / name);
  fs::create_directories(frames / "d.jpg");
  touch(frames / "lens0" / "e.jpg");
  fs::create_directories(sparseDir(project_));
  EXPECT_EQ(findProjectFiles(project_), (ProjectFiles{3, false, 0, false, false}));

  // An empty cameras.bin is enough here, as the sparse model is detected by its presence, whereas
  // the dataset's images are counted by reading it.
  touch(fs::path(sparseDir(project_)) / "0" / "cameras.bin");
  writeModel(datasetDir(project_.folder), 4);
  touch(scenePlyPath(project_.folder));
  EXPECT_EQ(findProjectFiles(project_), (ProjectFiles{3, true, 4, true, true}));

  // The lower case model name makes the file unreadable, so the image count falls from 4 to 0 and
  // the dataset no longer counts as ready.
  touch(fs::path(datasetDir(project_.folder)) / "cameras.txt", "1 pinhole 64 48 1 2 3 4\n");
  EXPECT_EQ(findProjectFiles(project_), (ProjectFiles{3, true, 0, false, true}));  // unreadable model

  project_.externalDataset = (root_ / "elsewhere").string();
  EXPECT_EQ(findProjectFiles(project_), (ProjectFiles{0, false, 0, false, true}));
}

TEST_F(ProjectFolder, TheSpeedmapModelWithTheMostImagesWins) {
  const fs::path sparse = fs::path(project_.folder) / "colmap" / "speedmap" / "sparse";
  EXPECT_EQ(findSparseModel(project_.folder), "");
  writeModel(sparse, 40);
  writeModel(sparse / "1", 55);
  EXPECT_EQ(findSparseModel(project_.folder), (sparse / "1").string());
  // Now both models have 40 images, and the tie goes to the sparse folder itself rather than its
  // subfolder.
  writeModel(sparse / "1", 40);
  EXPECT_EQ(findSparseModel(project_.folder), sparse.string());
  // An unreadable model drops out of the comparison, leaving the one in subfolder 1.
  touch(sparse / "cameras.txt", "garbage PINHOLE\n");
  EXPECT_EQ(findSparseModel(project_.folder), (sparse / "1").string());
}

}  // namespace
}  // namespace vesk
