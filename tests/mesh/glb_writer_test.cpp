/*
 * Writes a small textured quad as a binary glTF file and examines it at several levels: the raw
 * container bytes, the JSON text, the parsed document, an outside validator, and a round trip
 * through readMeshFile. Further tests cover the numbers written for the look and for empty bounds,
 * and what stays on disk when writing fails. The tests share quad(), which builds a fresh mesh on
 * each call, so a changed copy never affects another comparison.
 */
#include "mesh/glb_writer.h"

#include "mesh/mesh_file.h"
#include "tests/support/outside_tools.h"
#include "tests/support/temp_folder.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace vesk::gs {
namespace {

using testsupport::readBytes;
using testsupport::writeBytes;

// A unit quad with an 7 × 5 texture of distinct colours (odd sizes give JPEGs of any length)
// and one zero normal, which a validator would refuse as written.
TexturedMesh quad() {
  TexturedMesh mesh;
  mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0.5f}, {0, 1, 0}};
  // The second normal has length 2 and the third has length 0, so the writer has to correct both.
  mesh.normals = {{0, 0, 1}, {0, 0, 2}, {0, 0, 0}, {0, 0, 1}};
  mesh.uvs = {0, 1, 1, 1, 1, 0, 0, 0};
  mesh.indices = {0, 1, 2, 0, 2, 3};
  mesh.width = 7;
  mesh.height = 5;
  // With 35 pixels, i * 7 reaches 238 at most, so neither channel wraps around. The first pixel is
  // 0, 128, 255.
  for (int i = 0; i < 35; ++i) mesh.texture.insert(mesh.texture.end(), {std::uint8_t(i * 7), 128, std::uint8_t(255 - i * 7), 255});
  return mesh;
}

std::uint32_t u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // memcpy reads at any offset without needing alignment. It takes the bytes in the machine's own
  // order, which matches the file's little-endian numbers on a little-endian machine.
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

class GlbWriterTest : public testsupport::TempFolderTest {};

TEST_F(GlbWriterTest, ContainerAndDocumentFollowTheLayoutAndPassTheValidator) {
  const std::string file = path("scene.glb");
  writeGlb(quad(), file, SceneLook{});
  const std::string bytes = readBytes(file);
  // A GLB file starts with a 12-byte header, and its two chunks each have an 8-byte header, so 28
  // bytes is the least it can hold.
  ASSERT_GE(bytes.size(), 28u);
  EXPECT_EQ(u32(bytes, 0), 0x46546C67u);
  EXPECT_EQ(u32(bytes, 4), 2u);
  EXPECT_EQ(u32(bytes, 8), bytes.size());
  // The JSON length stands at byte 12 and its text starts at 20. The binary chunk's length follows
  // the text directly, with its type 4 bytes later. Both lengths and the 28 header bytes must add
  // up to the whole file.
  const std::uint32_t json = u32(bytes, 12);
  EXPECT_EQ(json % 4, 0u);
  EXPECT_EQ(u32(bytes, 20 + json + 4), 0x004E4942u);
  const std::uint32_t bin = u32(bytes, 20 + json);
  EXPECT_EQ(28 + json + bin, bytes.size());

  const std::string text = bytes.substr(20, json);
  // The first space must come right after the last character that is not a space, or there must be
  // no space at all. This shows that the JSON is compact and that spaces only fill it up to a
  // multiple of 4.
  EXPECT_EQ(text.find(' '), text.find_last_not_of(' ') + 1 < text.size() ? text.find_last_not_of(' ') + 1 : std::string::npos)
      << "spaces only as the padding";
  EXPECT_NE(text.find("\"quillaneLook\":{\"red\":[1,0,0],\"green\":[0,1,0],\"blue\":[0,0,1],\"offset\":[0,0,0]}"),
            std::string::npos);
  EXPECT_NE(text.find("\"metallicFactor\":0.0,\"roughnessFactor\":1.0"), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["accessors"][0]["min"], nlohmann::json::parse("[0,0,0]"));
  EXPECT_EQ(doc["accessors"][0]["max"], nlohmann::json::parse("[1,1,0.5]"));
  EXPECT_EQ(doc["buffers"][0]["byteLength"], bin);
  for (const auto& view : doc["bufferViews"]) EXPECT_EQ(view["byteOffset"].get<std::uint64_t>() % 4, 0u);
  // The image comes last in the binary chunk and is not vertex or index data, so it has no target.
  // It must end inside the chunk, with at most 3 bytes of padding after it.
  const auto& image = doc["bufferViews"][4];
  EXPECT_FALSE(image.contains("target"));
  EXPECT_LE(image["byteOffset"].get<std::uint64_t>() + image["byteLength"].get<std::uint64_t>(), bin);
  EXPECT_GT(image["byteOffset"].get<std::uint64_t>() + image["byteLength"].get<std::uint64_t>() + 4, bin);

  EXPECT_EQ(testsupport::gltfValidatorErrors(file, dir_.string()), std::vector<std::string>{});

  const MeshFile back = readMeshFile(file);
  EXPECT_EQ(back.positions, quad().positions);
  EXPECT_EQ(back.uvs, quad().uvs);
  EXPECT_EQ(back.indices, quad().indices);
  ASSERT_EQ(back.normals.size(), 4u);
  EXPECT_EQ(back.normals[1], (std::array<float, 3>{0, 0, 1}));  // lengthened to unit
  EXPECT_EQ(back.normals[2], (std::array<float, 3>{0, 0, 1}));  // zero normal made valid
  EXPECT_EQ(back.width, 7);
  EXPECT_EQ(back.height, 5);
  // Red is in the lowest byte and alpha in the highest. JPEG is lossy, hence the margin of 24, and
  // it stores no alpha, so the pixel reads back as opaque.
  const std::uint32_t first = back.pixels[0];
  EXPECT_NEAR(int(first & 255), 0, 24);
  EXPECT_NEAR(int((first >> 8) & 255), 128, 24);
  EXPECT_EQ(first >> 24, 255u);
}

TEST_F(GlbWriterTest, LookAndEmptyBoundsAreWrittenAsNumbers) {
  SceneLook look;
  look.m = {2, 0, 0, 0, 0.5f, 0, 0, 0, 1};
  look.o = {0.1f, 0, -0.25f};
  // With no positions to measure, the bounds keep their starting values, the minimum at 1e30 and
  // the maximum at -1e30. They still have to be written as plain numbers. The offset 0.1 appears
  // with nine digits, enough to restore the same float.
  TexturedMesh mesh = quad();
  mesh.positions.clear();
  const std::string file = path("empty.glb");
  writeGlb(mesh, file, look);
  const std::string bytes = readBytes(file);
  const std::string text = bytes.substr(20, u32(bytes, 12));
  EXPECT_NE(text.find("\"red\":[2,0,0],\"green\":[0,0.5,0],\"blue\":[0,0,1],\"offset\":[0.100000001,0,-0.25]"),
            std::string::npos);
  EXPECT_NE(text.find("\"min\":[1e+30,1e+30,1e+30],\"max\":[-1e+30,-1e+30,-1e+30]"), std::string::npos);
}

TEST_F(GlbWriterTest, FailuresLeaveTheOldFile) {
  TexturedMesh blank = quad();
  // A texture without pixels fails during encoding, and the earlier file must still hold its old
  // content.
  blank.width = blank.height = 0;
  const std::string file = path("scene.glb");
  writeBytes(file, "old");
  try {
    writeGlb(blank, file, SceneLook{});
    FAIL() << "an empty texture was written";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the texture could not be encoded");
  }
  EXPECT_EQ(readBytes(file), "old");

  // A folder in the target's place cannot be renamed over: the finished .partial stays.
  const std::string folder = path("taken.glb");
  std::filesystem::create_directories(folder + "/inside");
  try {
    writeGlb(quad(), folder, SceneLook{});
    FAIL() << "renamed over a folder";
  } catch (const std::runtime_error& error) {
    // rfind with position 0 tests only whether the message starts this way, because the reason
    // after the colon comes from the system and may vary.
    EXPECT_EQ(std::string(error.what()).rfind("cannot write " + folder + ": ", 0), 0u) << error.what();
  }
  EXPECT_TRUE(std::filesystem::exists(folder + ".partial"));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));

  // Here the file cannot even be opened, so the message ends with the path and gives no reason.
  try {
    writeGlb(quad(), path("missing/scene.glb"), SceneLook{});
    FAIL() << "wrote into a missing folder";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot write " + path("missing/scene.glb"));
  }
}

}  // namespace
}  // namespace vesk::gs
