/*
 * Checks how paths inside a project folder are joined, which of them follow the COLMAP override,
 * and what counts as a project folder. The path checks compare plain strings and create nothing;
 * the last test makes real folders, with the process id in their name to keep parallel runs apart.
 */
#include "core/project_paths.h"

#include "core/project.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace vesk {
namespace {

TEST(ProjectPaths, BuildEveryPathUnderTheFolderWithoutDoubledSeparators) {
  for (const char* folder : {"/d/p", "/d/p/"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(projectJsonPath(folder), "/d/p/project.json");
    EXPECT_EQ(frameMasksDir(folder), "/d/p/masks/frames");
    EXPECT_EQ(cameraMaskPath(folder), "/d/p/masks/camera_mask.png");
    EXPECT_EQ(checkpointPath(folder), "/d/p/output/checkpoint.vesk");
    EXPECT_EQ(undistortedMarkerPath(folder), "/d/p/dataset/undistorted.txt");
    Project p;
    p.folder = folder;
    EXPECT_EQ(databasePath(p), "/d/p/colmap/database.db");
    EXPECT_EQ(p.depthReuseDir(), "/d/p/colmap/depth-reuse");
  }
  // The byte 0xFF cannot occur in UTF-8, so the join throws instead of returning a path with a
  // broken name.
  EXPECT_THROW(framesDir("/d/\xFF"), std::system_error);
}

TEST(ProjectPaths, TheColmapOverrideMovesOnlyTheColmapWorkFolder) {
  Project p;
  p.folder = "/d/p";
  p.colmapDirOverride = "/d/p/colmap/speedmap";
  EXPECT_EQ(p.colmapDir(), "/d/p/colmap/speedmap");
  EXPECT_EQ(databasePath(p), "/d/p/colmap/speedmap/database.db");
  EXPECT_EQ(sparseDir(p), "/d/p/colmap/speedmap/sparse");
  // These two take the folder alone, so the override cannot reach them.
  EXPECT_EQ(speedmapDir(p.folder), "/d/p/colmap/speedmap");
  EXPECT_EQ(datasetDir(p.folder), "/d/p/dataset");
}

TEST(ProjectPaths, AProjectFolderHoldsAProjectJsonFile) {
  const auto root = std::filesystem::temp_directory_path() / ("vesk_isproject_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "a");
  // A folder of that name: a check for mere existence would accept b, while c is never created at
  // all.
  std::filesystem::create_directories(root / "b" / "project.json");
  std::ofstream(root / "a" / "project.json") << "{}";
  EXPECT_TRUE(isProjectFolder((root / "a").string()));
  EXPECT_FALSE(isProjectFolder((root / "b").string()));
  EXPECT_FALSE(isProjectFolder((root / "c").string()));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk
