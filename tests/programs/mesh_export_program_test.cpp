/*
 * Builds a synthetic scene on disk, has the command line program import it, and checks the
 * collider and the textured mesh it writes. The reported paths are checked first, then each file
 * is opened both by an outside tool and by the project's own mesh reader. For the collider the two
 * readings must agree on the counts.
 */
#include "core/child_process.h"
#include "mesh/mesh_file.h"
#include "selfcheck/synthetic_dataset.h"
#include "tests/support/outside_tools.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;

class MeshExportProgramTest : public testsupport::TempFolderTest {};

// The road a user takes: import a small solved scene with both meshes asked for, on lavapipe,
// and let the outside readers judge the files.
TEST_F(MeshExportProgramTest, ImportWritesAColliderAndATexturedMeshOthersRead) {
  SyntheticDatasetOptions options;
  options.views = 12;
  options.width = 128;
  options.height = 96;
  writeSyntheticDataset(makeSyntheticDataset(options), path("scene"), options.sparsePoints);
  const std::string cli = (fs::path(VESK_BUILD_DIR) / "bin" / "QuillaneCLI").string();
  ProcessOptions run;
  run.environment["XDG_CONFIG_HOME"] = path("config");
  std::vector<std::string> lines;
  const ProcessResult result =
      runProcess(cli,
                 {"import", path("scene"), "--out", path("out"), "--iterations", "300", "--collider", "low",
                  "--textured-mesh", "low", "--texture-size", "2048", "--json"},
                 [&](const std::string& line) { lines.push_back(line); }, run);
  std::string output;
  for (const std::string& line : lines) output += line + "\n";
  ASSERT_EQ(result.exitCode, 0) << output;
  const fs::path folder = fs::path(path("out")) / "scene_quillane" / "output";
  // The match is on literal text, including the space after the colon, so a change in JSON
  // formatting fails here too.
  EXPECT_NE(output.find("\"collider\": \"" + (folder / "collider.obj").string() + "\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"texturedMesh\": \"" + (folder / "scene.glb").string() + "\""), std::string::npos);

  const std::string obj = (folder / "collider.obj").string();
  const testsupport::ObjCounts counts = testsupport::objParserCounts(obj, dir_.string());
  ASSERT_EQ(counts.error, "");
  const MeshFile collider = readMeshFile(obj);
  EXPECT_EQ(counts.vertices, static_cast<long>(collider.positions.size()));
  // Three indices make one triangle, so 300 indices count as 100 faces.
  EXPECT_EQ(counts.faces, static_cast<long>(collider.indices.size() / 3));
  EXPECT_GT(counts.faces, 100);
  EXPECT_LE(counts.faces, 10000);

  const std::string glb = (folder / "scene.glb").string();
  EXPECT_EQ(testsupport::gltfValidatorErrors(glb, dir_.string()), std::vector<std::string>{});
  const MeshFile textured = readMeshFile(glb);
  EXPECT_GT(textured.width, 0);
  // The longer side is held to the size requested with --texture-size; a smaller texture passes as
  // well.
  EXPECT_LE(std::max(textured.width, textured.height), 2048);
}

}  // namespace
}  // namespace vesk
