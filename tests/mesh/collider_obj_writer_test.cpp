/*
 * Writes small collider meshes as OBJ text and checks the result in two ways: byte for byte
 * against the expected text, and by counting vertices and faces with an outside parser and with
 * the project's own mesh reader. The last test checks the error for a path that cannot be opened.
 */
#include "mesh/collider_obj_writer.h"

#include "mesh/mesh_file.h"
#include "tests/support/outside_tools.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

using testsupport::readBytes;

class ColliderObjTest : public testsupport::TempFolderTest {};

TEST_F(ColliderObjTest, CommentLinesThenObjectVerticesAndFaces) {
  struct Case {
    const char* comment;
    const char* header;
  };
  // Each line of the comment gets its own "# " prefix, even an empty one in the middle. A line
  // break at the end closes the last line and does not start another, and an empty comment writes
  // no line.
  const Case cases[] = {
      {"", ""},
      {"one", "# one\n"},
      {"first\n\nthird", "# first\n# \n# third\n"},
      {"ends with a break\n", "# ends with a break\n"},
  };
  ColliderMesh mesh;
  mesh.positions = {{0.1f, 1234567.0f, -2.0f}, {1, 0, 0}, {0, 1, 0}};
  mesh.triangles = {{0, 1, 2}};
  // OBJ counts vertices from 1, so triangle 0, 1, 2 becomes "f 1 2 3". Coordinates carry six
  // significant digits: 1234567 turns into 1.23457e+06.
  const std::string body = "o collider\nv 0.1 1.23457e+06 -2\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    writeColliderObj(mesh, path("collider.obj"), c.comment);
    EXPECT_EQ(readBytes(path("collider.obj")), c.header + body);
  }

  // The object line is written even when there are no faces or no vertices.
  ColliderMesh pointsOnly;
  pointsOnly.positions = {{1, 2, 3}};
  writeColliderObj(pointsOnly, path("points.obj"), "");
  EXPECT_EQ(readBytes(path("points.obj")), "o collider\nv 1 2 3\n");
  writeColliderObj(ColliderMesh{}, path("none.obj"), "x");
  EXPECT_EQ(readBytes(path("none.obj")), "# x\no collider\n");
}

TEST_F(ColliderObjTest, AnotherParserAndOurReaderCountTheSame) {
  ColliderMesh mesh;
  // Six by five points make 30 vertices, and the 5 × 4 cells of two triangles each make 40 faces,
  // or 120 indices when read back.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) mesh.positions.push_back({x * 0.25f, y * 0.5f, float(x * y) * 0.01f});
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 5; ++x) {
      const std::uint32_t a = y * 6 + x;
      mesh.triangles.push_back({a, a + 1, a + 7});
      mesh.triangles.push_back({a, a + 7, a + 6});
    }
  const std::string file = path("collider.obj");
  // The comment holds bytes outside ASCII and must not upset either reader.
  writeColliderObj(mesh, file, "Quillane mesh collider \xE2\x80\x94 40 triangles, in scene.ply's coordinates");
  const testsupport::ObjCounts counts = testsupport::objParserCounts(file, dir_.string());
  ASSERT_EQ(counts.error, "");
  EXPECT_EQ(counts.vertices, 30);
  EXPECT_EQ(counts.faces, 40);
  const MeshFile back = readMeshFile(file);
  EXPECT_EQ(back.positions.size(), 30u);
  EXPECT_EQ(back.indices.size(), 120u);
}

TEST_F(ColliderObjTest, UnwritablePlaceIsASentence) {
  const std::string target = path("no/such/folder/collider.obj");
  try {
    writeColliderObj(ColliderMesh{}, target, "");
    FAIL() << "wrote into a missing folder";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot write " + target);
  }
}

}  // namespace
}  // namespace vesk::gs
