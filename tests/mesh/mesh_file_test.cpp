/*
 * Writes GLB and OBJ files to a temporary folder, reads them back and checks the resulting mesh or
 * the exact sentence thrown. Most GLB cases come from triangleGlb, which describes one triangle,
 * lets a callback alter the document and passes JSON and binary data to assemble for framing. A
 * broken structure must throw, whereas a bad texture is dropped and the mesh still loads with
 * width 0. One test needs the assimp command to be installed.
 */
#include "mesh/mesh_file.h"

#include "core/child_process.h"
#include "files/image.h"
#include "files/image_io.h"
#include "mesh/glb_writer.h"
#include "tests/support/hostile.h"
#include "tests/support/temp_folder.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace vesk {
namespace {

using testsupport::readBytes;
using testsupport::writeBytes;

// Copies the value's bytes in host order. GLB fields are little-endian, so the built files are
// correct on little-endian machines.
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Frames the two payloads as a GLB. Each is padded to a multiple of four first, JSON with spaces
// and binary with zeros, because the lengths written afterwards have to include the padding.
std::string assemble(std::string json, std::string bin) {
  while (json.size() % 4) json += ' ';
  while (bin.size() % 4) bin += '\0';
  // 28 is the size of the seven 32-bit fields around the payloads: three in the file header and
  // two at the head of each chunk.
  return u32(0x46546C67) + u32(2) + u32(std::uint32_t(28 + json.size() + bin.size())) + u32(std::uint32_t(json.size())) +
         u32(0x4E4F534A) + json + u32(std::uint32_t(bin.size())) + u32(0x004E4942) + bin;
}

template <typename T>
std::string raw(const std::vector<T>& values) {
  // Copies the vector's storage byte for byte, so T has to be a plain type without pointers.
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// One triangle: positions at 0 (36 bytes), 16-bit indices at 36 (6 bytes, padded to 8), and an
// optional image after them. change edits the document before it is written.
std::string triangleGlb(const std::function<void(nlohmann::json&)>& change = nullptr, const std::string& image = "") {
  // The fourth index is padding: it brings the data to 36 + 8 = 44 bytes, so an image starts on a
  // multiple of four. The index view is 6 bytes long and leaves it out.
  const std::string bin = raw(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}) + raw(std::vector<std::uint16_t>{0, 1, 2, 0}) + image;
  nlohmann::json doc = {
      {"asset", {{"version", "2.0"}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}}}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}},
        {{"bufferView", 1}, {"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}}, {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 6}}}},
      {"buffers", {{{"byteLength", bin.size()}}}}};
  if (!image.empty()) {
    // This becomes the third view, which is why the image entry names bufferView 2. Its offset of
    // 44 has to follow any change to the data in front of it.
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", 44}, {"byteLength", image.size()}});
    // The declared type stays image/png even when a test passes a JPEG, and that texture still has
    // to load.
    doc["images"] = {{{"bufferView", 2}, {"mimeType", "image/png"}}};
  }
  // The change comes last so that it can overwrite or erase any field. The binary data is already
  // built by then, so document and data can be made to disagree.
  if (change) change(doc);
  return assemble(doc.dump(), bin);
}

// Returns the message of the exception, or an empty string if nothing was thrown, so a missing
// refusal shows up as a mismatch with the expected sentence.
std::string thrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class MeshFileTest : public testsupport::TempFolderTest {};

TEST_F(MeshFileTest, GlbReadsSixteenBitIndicesAndComputesMissingNormals) {
  // The upper-case extension has to be recognised as well.
  writeBytes(path("tri.GLB"), triangleGlb());
  const MeshFile mesh = readMeshFile(path("tri.GLB"));
  ASSERT_EQ(mesh.positions.size(), 3u);
  EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_EQ(mesh.normals.size(), 3u);
  // The document holds no normals, so this one is computed: the edges (1, 0, 0) and (0, 1, 0) have
  // the cross product (0, 0, 1).
  EXPECT_EQ(mesh.normals[0], (std::array<float, 3>{0, 0, 1}));
  EXPECT_TRUE(mesh.uvs.empty());
  EXPECT_EQ(mesh.width, 0);
}

TEST_F(MeshFileTest, RefusesBrokenFilesWithASentence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string good = triangleGlb();
  std::uint32_t json = 0;
  // The JSON chunk's length stands right after the 12-byte file header. With the 8-byte chunk
  // head, the JSON therefore ends at 20 + json, where the case without a binary chunk cuts the
  // file.
  std::memcpy(&json, good.data() + 12, 4);
  const std::string noMesh = "tri.glb's glTF document holds no mesh the viewer can read";
  // Apart from the first two rows, each row cuts or alters the good file in one place. A count of
  // 2 leaves index 2 without a vertex. A count of 2^62 at 12 bytes a position is 3 × 2^64, which
  // wraps to 0 in 64 bits, so a size check on the plain product would see nothing too long.
  const Case cases[] = {
      {"text glTF", good, "tri.gltf is not a mesh Quillane shows (.glb or .obj)"},
      {"not glTF", "hello, this is not a binary glTF at all", "tri.glb is not a binary glTF file"},
      {"no BIN chunk", good.substr(0, 20 + json), "tri.glb has no binary chunk"},
      {"BIN cut", good.substr(0, good.size() - 4), "tri.glb is cut short"},
      {"8-bit indices", triangleGlb([](nlohmann::json& d) { d["accessors"][1]["componentType"] = 5121; }),
       "tri.glb has unreadable indices"},
      {"index past the vertices", triangleGlb([](nlohmann::json& d) { d["accessors"][0]["count"] = 2; }),
       "tri.glb has unreadable indices"},
      {"double positions", triangleGlb([](nlohmann::json& d) { d["accessors"][0]["componentType"] = 5130; }),
       "tri.glb has an attribute that is not float"},
      {"view past the end", triangleGlb([](nlohmann::json& d) { d["bufferViews"][0]["byteLength"] = 1u << 30; }),
       "tri.glb is cut short"},
      {"count overflowing 64 bits",
       triangleGlb([](nlohmann::json& d) { d["accessors"][0]["count"] = std::uint64_t(1) << 62; }),
       "tri.glb is cut short"},
      {"no meshes", triangleGlb([](nlohmann::json& d) { d.erase("meshes"); }), noMesh},
      {"meshes a number", triangleGlb([](nlohmann::json& d) { d["meshes"] = 5; }), noMesh},
      {"no POSITION", triangleGlb([](nlohmann::json& d) { d["meshes"][0]["primitives"][0]["attributes"].erase("POSITION"); }),
       noMesh},
      {"indices past the accessors", triangleGlb([](nlohmann::json& d) { d["meshes"][0]["primitives"][0]["indices"] = 9; }),
       noMesh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid GLB bytes are refused under the name tri.gltf, so the extension decides before the
    // content does.
    const std::string file = path(std::string(c.name) == "text glTF" ? "tri.gltf" : "tri.glb");
    writeBytes(file, c.bytes);
    EXPECT_EQ(thrownText([&] { readMeshFile(file); }), c.text);
  }
  // Missing files give the same sentence for both formats, with the bare file name and no folder.
  EXPECT_EQ(thrownText([&] { readMeshFile(path("absent.obj")); }), "Could not open absent.obj");
  EXPECT_EQ(thrownText([&] { readMeshFile(path("absent.glb")); }), "Could not open absent.glb");
}

// Numbers of the document that are negative, fractional or past 64 bits are refused, never cast;
// a document that is not JSON or holds no mesh gets a sentence of ours, not the JSON library's.
TEST_F(MeshFileTest, HostileFilesEndInASentence) {
  struct Case {
    const char* fixture;
    std::string text;
  };
  for (const Case& c : {Case{"mesh-count-1e300.glb", "scene.glb's glTF document has a bad count"},
                        Case{"mesh-image-view-1e20.glb", "scene.glb's glTF document has a bad bufferView"},
                        Case{"mesh-indices-count-minus-2.5.glb", "scene.glb's glTF document has a bad count"},
                        Case{"mesh-position-index-minus-1.0.glb", "scene.glb's glTF document has a bad POSITION"},
                        Case{"mesh-view-offset-minus-1.0.glb", "scene.glb's glTF document has a bad byteOffset"},
                        Case{"glb-json-parse-error", "scene.glb's glTF document is not valid JSON"},
                        Case{"glb-json-number-overflow", "scene.glb's glTF document holds a number too large to read"},
                        Case{"crafted-glb-string-buffer", "scene.glb's glTF document holds no mesh the viewer can read"},
                        Case{"crafted-glb-deep-nesting", "scene.glb's glTF document holds no mesh the viewer can read"}}) {
    SCOPED_TRACE(c.fixture);
    // Each fixture is copied to scene.glb, so the expected sentences do not depend on the
    // fixture's own name.
    writeBytes(path("scene.glb"), readBytes(testsupport::hostileFixture(c.fixture)));
    EXPECT_EQ(thrownText([&] { readMeshFile(path("scene.glb")); }), c.text);
  }
  // A texture whose Huffman tables do not fit is dropped before stb reads even its size.
  writeBytes(path("scene.glb"), triangleGlb(nullptr, readBytes(testsupport::hostileFixture("crafted-jpeg-dht-4080"))));
  EXPECT_EQ(readMeshFile(path("scene.glb")).width, 0);
}

TEST_F(MeshFileTest, TexturesAreShrunkToShowAndBadImagesDropped) {
  gs::RGB8Image wide;
  wide.width = 8192;
  wide.height = 4096;
  wide.pixels.assign(std::size_t(8192) * 4096 * 3, 90);
  const std::vector<std::uint8_t> jpeg = gs::encodeJpeg(wide, 50);
  writeBytes(path("wide.glb"), triangleGlb(nullptr, std::string(jpeg.begin(), jpeg.end())));
  const MeshFile shown = readMeshFile(path("wide.glb"));
  // The long side is halved from 8192 to 4096, and the height follows from 4096 to 2048 to keep
  // the shape.
  EXPECT_EQ(shown.width, 4096);
  EXPECT_EQ(shown.height, 2048);
  // The result holds one element per pixel, unlike the source image with its three bytes per
  // pixel.
  EXPECT_EQ(shown.pixels.size(), std::size_t(4096) * 2048);

  writeBytes(path("junk.glb"), triangleGlb(nullptr, "definitely not an image"));
  EXPECT_EQ(readMeshFile(path("junk.glb")).width, 0);

  // A PNG header that claims 100000 × 100000 pixels is refused before anything is decoded.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The explicit length is needed because the literal starts with zero bytes, where a plain string
  // conversion would stop. Its first four bytes give the chunk length, 0x0d = 13, which matches
  // the 13 bytes appended next.
  png += std::string("\0\0\0\x0dIHDR", 8);
  // The bytes 00 01 86 a0 are 100000 in big-endian order, once for the width and once for the
  // height.
  png += std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x02\x00\x00\x00", 13);
  png += std::string(4, '\0');
  writeBytes(path("huge.glb"), triangleGlb(nullptr, png));
  const MeshFile huge = readMeshFile(path("huge.glb"));
  EXPECT_EQ(huge.width, 0);
  EXPECT_TRUE(huge.pixels.empty());
}

TEST_F(MeshFileTest, ObjFacesFanAndIndicesStayInsideTheVertices) {
  // The file mixes CRLF and LF line ends, and face corners with and without slashes; the reader
  // has to take them all.
  writeBytes(path("quad.obj"),
             "# comment\r\n"
             "v 0 0 0\r\n"
             "v 1 0\r\n"  // two numbers: no vertex
             "v 1 0 0\r\n"
             "v 1 1 0\r\n"
             "v 0 1 0\r\n"
             "vt 0 0\nvn 0 0 1\ng group\n"
             "f 1/1/1 2/1/1 3//1 4\n"
             "f -1 -2 -3\n"      // relative to the four vertices read
             "f 1 2 -9\n"        // names no vertex: dropped
             "f 1 2 99\n");      // likewise
  const MeshFile mesh = readMeshFile(path("quad.obj"));
  EXPECT_EQ(mesh.positions.size(), 4u);
  // OBJ counts from 1, so the four-cornered face becomes 0, 1, 2, 3 and fans out from its first
  // corner into 0, 1, 2 and 0, 2, 3. Negative numbers count back from the last vertex read: -1,
  // -2, -3 become 3, 2, 1.
  EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 3, 2, 1}));
  // The result has one normal per position, although the file lists a single vn.
  EXPECT_EQ(mesh.normals.size(), 4u);

  writeBytes(path("points.obj"), "v 0 0 0\nv 1 0 0\n");
  // Vertices without a face are refused rather than returned as an empty mesh.
  EXPECT_EQ(thrownText([&] { readMeshFile(path("points.obj")); }), "points.obj has no faces");
}

TEST_F(MeshFileTest, ReadsAGlbThatAnotherToolWrote) {
  writeBytes(path("in.obj"), "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 3 4\nf 1 2 5\n");
  std::vector<std::string> lines;
  const ProcessResult result = runProcess("assimp", {"export", path("in.obj"), path("other.glb"), "-fglb2"},
                                          [&](const std::string& l) { lines.push_back(l); });
  // Stops here if the export failed, since other.glb could then not be relied on to exist.
  ASSERT_EQ(result.exitCode, 0) << result.error;
  const MeshFile mesh = readMeshFile(path("other.glb"));
  // Three triangles give nine indices however the exporter arranges its vertices.
  EXPECT_EQ(mesh.indices.size(), 9u);
  EXPECT_GE(mesh.positions.size(), 5u);  // the exporter may split vertices
  EXPECT_EQ(mesh.normals.size(), mesh.positions.size());
}

}  // namespace
}  // namespace vesk
