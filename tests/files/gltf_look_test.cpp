/*
 * Tests changing the colour look of a finished scene, first in one binary glTF file and then
 * across the files of a project folder. A tiny textured triangle is built in memory, written to a
 * temporary folder of the running test, re-graded on disk and read back, with an outside validator
 * judging the container in one test. Refusals are checked by their exact sentence, and the table
 * of refusals also by the file keeping its bytes. The project tests put scene files in place
 * first, then call writeSceneLook and compare with the look applied once to the ungraded splats.
 */
#include "files/gltf_look.h"

#include "core/child_process.h"
#include "platform/error.h"
#include "core/project_paths.h"
#include "files/image_io.h"
#include "files/look_files.h"
#include "files/splat_file.h"
#include "tests/support/hostile.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using gs::SceneLook;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, so a comparison with real content fails.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next call
// can read the file.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// memcpy allows an offset that is not aligned. The value is taken in the machine's own byte order,
// which equals glTF's little-endian order only on a little-endian machine. offset + 4 must lie
// within bytes.
std::uint32_t u32(const std::string& bytes, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

void putU32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void putFloats(std::string& out, std::initializer_list<float> values) {
  for (float v : values) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  }
}

// The binary glTF container around a document and a binary chunk, padded as the format asks.
std::string assembleGlb(const nlohmann::json& document, std::string binary, bool withBinary = true) {
  std::string json = document.dump();
  while (json.size() % 4) json.push_back(' ');
  while (binary.size() % 4) binary.push_back('\0');
  std::string out;
  putU32(out, 0x46546C67);
  putU32(out, 2);
  // The total counts the 12-byte file header and the 8-byte JSON chunk header, 20 together, and
  // for a binary chunk 8 more plus its data. Sizes are taken after padding, so the chunk lengths
  // are multiples of 4 and the total equals out.size().
  putU32(out, static_cast<std::uint32_t>(20 + json.size() + (withBinary ? 8 + binary.size() : 0)));
  putU32(out, static_cast<std::uint32_t>(json.size()));
  putU32(out, 0x4E4F534A);
  out += json;
  // Without this the chunk is missing altogether, not merely empty; the refusal table needs such a
  // file.
  if (withBinary) {
    putU32(out, static_cast<std::uint32_t>(binary.size()));
    putU32(out, 0x004E4942);
    out += binary;
  }
  return out;
}

// One textured triangle: positions (36 bytes), texture coordinates (24 bytes), a 4 × 4 JPEG.
struct Triangle {
  nlohmann::json document;
  std::string binary;
  std::string geometry;  // the first 60 bytes

  // Assembles anew from the members as they are now, so a test can edit document or binary and
  // call this again.
  std::string glb() const { return assembleGlb(document, binary); }
};

// The order in binary fixes the views: three positions of three floats fill bytes 0 to 35, three
// texture coordinates of two floats bytes 36 to 59, and the JPEG starts at 60. The buffer's length
// is rounded up like the padding in assembleGlb, for example 61 to 64.
Triangle triangle(const SceneLook& look) {
  Triangle t;
  putFloats(t.geometry, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  putFloats(t.geometry, {0, 0, 1, 0, 0, 1});
  gs::RGB8Image image;
  image.width = image.height = 4;
  // One flat value, so that a test can foretell what a change of look makes of it.
  image.pixels.assign(4 * 4 * 3, 100);
  const std::vector<std::uint8_t> jpeg = gs::encodeJpeg(image, 95);
  t.binary = t.geometry + std::string(jpeg.begin(), jpeg.end());
  t.document = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}, {"TEXCOORD_0", 1}}}, {"material", 0}}}}}}},
      {"materials", {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}}},
      {"textures", {{{"source", 0}, {"sampler", 0}}}},
      {"samplers", {nlohmann::json::object()}},
      {"images", {{{"bufferView", 2}, {"mimeType", "image/jpeg"}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}},
         {"max", {1, 1, 0}}},
        {{"bufferView", 1}, {"componentType", 5126}, {"count", 3}, {"type", "VEC2"}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}, {"target", 34962}},
        {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 24}, {"target", 34962}},
        {{"buffer", 0}, {"byteOffset", 60}, {"byteLength", jpeg.size()}}}},
      {"buffers", {{{"byteLength", (t.binary.size() + 3) / 4 * 4}}}},
      {"extras", {{"quillaneLook", lookToJson(look)}}},
  };
  return t;
}

class GltfLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vesk_gltf_look_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that broke off may have left under the same test name.
    fs::remove_all(dir_);
    // The project tests write their scene files and look.json here.
    fs::create_directories(dir_ / "output");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string folder() const { return dir_.string(); }
  fs::path dir_;
};

// Khronos' validator from npm (scripts/setup installs it under .cache/npm); the errors it finds.
std::vector<std::string> validatorErrors(const std::string& file, const std::string& scriptPath) {
  const fs::path modules = fs::path(VESK_TEST_DATA_DIR).parent_path().parent_path() / ".cache/npm/node_modules";
  // A missing validator is returned as an error, so the test fails instead of passing unchecked.
  if (!fs::exists(modules / "gltf-validator")) return {"gltf-validator is not installed in " + modules.string()};
  // The script prints a line starting with "error" for a message of severity 0, then "checked" and
  // the number of errors.
  writeBytes(scriptPath,
             "const v = require('gltf-validator');\n"
             "const data = new Uint8Array(require('fs').readFileSync(process.argv[2]));\n"
             "v.validateBytes(data).then(r => {\n"
             "  for (const m of r.issues.messages) if (m.severity === 0) console.log('error ' + m.code + ' ' + m.pointer);\n"
             "  console.log('checked ' + r.issues.numErrors);\n"
             "}, e => console.log('error ' + e));\n");
  std::vector<std::string> lines;
  ProcessOptions options;
  // The script lies in the test's folder, away from the modules, so node has to be told where to
  // find them.
  options.environment["NODE_PATH"] = modules.string();
  const ProcessResult result =
      runProcess("node", {scriptPath, file}, [&](const std::string& l) { lines.push_back(l); }, options);
  std::vector<std::string> errors;
  bool checked = false;
  for (const std::string& l : lines) {
    if (l.rfind("error", 0) == 0) errors.push_back(l);
    // Only this line proves that the validator ran to its end and found nothing. Without it, a
    // crash that printed nothing would pass for a clean file. With errors found, the line reads
    // "checked 2", say, and the closing sentence is added to them.
    if (l == "checked 0") checked = true;
  }
  if (!checked || result.exitCode != 0) errors.push_back("the validator did not finish cleanly: " + result.error);
  return errors;
}

TEST_F(GltfLookTest, IdentityRegradeRepacksAndPassesTheValidator) {
  const Triangle t = triangle(SceneLook{});
  const std::string file = path("output/scene.glb");
  writeBytes(file, t.glb());
  EXPECT_EQ(validatorErrors(file, path("validate.js")), std::vector<std::string>{}) << "the fixture itself";
  Triangle broken = t;
  // Thirty positions of 12 bytes need 360 bytes, but the view has 36.
  broken.document["accessors"][0]["count"] = 30;  // reads past its buffer view
  writeBytes(path("broken.glb"), broken.glb());
  EXPECT_FALSE(validatorErrors(path("broken.glb"), path("validate.js")).empty()) << "the validator must see faults";

  regradeGlb(file, SceneLook{});
  const std::string bytes = readBytes(file);
  // Bytes 8 to 11 hold the file's total length, 12 to 15 the JSON chunk's, and the binary chunk's
  // length follows the JSON at 20 plus that length.
  EXPECT_EQ(u32(bytes, 8), bytes.size());
  EXPECT_EQ(u32(bytes, 12) % 4, 0u);
  EXPECT_EQ(u32(bytes, 20 + u32(bytes, 12)) % 4, 0u);
  const Glb glb = readGlb(file);
  // The texture may be encoded anew, but positions and texture coordinates must keep their bytes.
  EXPECT_EQ(std::string(glb.binary.begin(), glb.binary.begin() + 60), t.geometry);
  EXPECT_EQ(glb.document["images"][0]["mimeType"], "image/jpeg");
  EXPECT_EQ(glb.document["buffers"][0]["byteLength"], glb.binary.size());
  EXPECT_EQ(readGlbLook(file), SceneLook{});
  // The .part file beside the target must be gone once the work is done.
  EXPECT_FALSE(fs::exists(file + ".part"));
  EXPECT_EQ(validatorErrors(file, path("validate.js")), std::vector<std::string>{});
}

TEST_F(GltfLookTest, RegradeWorksFromTheRecordedLook) {
  const SceneLook half = SceneLook::fromGainOffset({0.5f, 0.5f, 0.5f}, {0, 0, 0});
  const std::string file = path("scene.glb");
  writeBytes(file, triangle(half).glb());
  regradeGlb(file, SceneLook{});  // undo the recorded halving: 100 becomes about 200
  const Glb glb = readGlb(file);
  const nlohmann::json& view = glb.document["bufferViews"][2];
  // The offset comes from the rewritten document, since packing the file again may move the
  // texture.
  const std::size_t offset = view["byteOffset"].get<std::size_t>();
  const std::optional<gs::RGB8Image> image =
      gs::decodeImage(glb.binary.data() + offset, view["byteLength"].get<int>());
  ASSERT_TRUE(image);
  // JPEG is lossy, hence a margin of 4 around 100 / 0.5 = 200.
  for (std::uint8_t v : image->pixels) EXPECT_NEAR(v, 200, 4);
  EXPECT_EQ(readGlbLook(file), SceneLook{});
}

TEST_F(GltfLookTest, RefusalsLeaveTheFileAsItWas) {
  const Triangle good = triangle(SceneLook{});
  // Edits a copy of the sound document and keeps the binary chunk, so a row differs from a good
  // file in that one edit.
  auto withDocument = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json doc = good.document;
    change(doc);
    return assembleGlb(doc, good.binary);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The second row is used again by index after the loop, so it has to stay second. The cut row
  // loses its last 8 bytes while its header still claims them.
  const Case cases[] = {
      {"not glTF", "hello, this is no glb at all", "scene.glb is not a binary glTF file"},
      {"no binary chunk", assembleGlb(good.document, "", false), "scene.glb has no readable glTF content"},
      {"binary chunk cut", good.glb().substr(0, good.glb().size() - 8), "scene.glb has no readable glTF content"},
      {"no look", withDocument([](nlohmann::json& d) { d["extras"].erase("quillaneLook"); }),
       "scene.glb does not record the colour grading it was made with"},
      {"black and white",
       withDocument([](nlohmann::json& d) { d["extras"]["quillaneLook"] = lookToJson(SceneLook::saturation(-1)); }),
       "scene.glb was made in black and white, so its colour cannot be brought back"},
      {"two buffers",
       withDocument([](nlohmann::json& d) { d["buffers"].push_back({{"byteLength", 4}, {"uri", "more.bin"}}); }),
       "scene.glb keeps its data in more than one buffer, so its colours cannot be changed here"},
      {"view in another buffer", withDocument([](nlohmann::json& d) { d["bufferViews"][1]["buffer"] = 1; }),
       "scene.glb keeps its data in more than one buffer, so its colours cannot be changed here"},
      {"no images", withDocument([](nlohmann::json& d) { d.erase("images"); }), "scene.glb has no texture to change"},
      {"image view out of range", withDocument([](nlohmann::json& d) { d["images"][0]["bufferView"] = 3; }),
       "scene.glb has no texture to change"},
      {"view past the chunk", withDocument([](nlohmann::json& d) { d["bufferViews"][0]["byteLength"] = 1 << 20; }),
       "scene.glb is cut short"},
      {"texture not an image", withDocument([](nlohmann::json& d) { d["images"][0]["bufferView"] = 0; }),
       "scene.glb's texture could not be read"},
      {"negative offset", withDocument([](nlohmann::json& d) { d["bufferViews"][0]["byteOffset"] = -1.5; }),
       "scene.glb's glTF document has a bad byteOffset"},
      {"text for a buffer", withDocument([](nlohmann::json& d) { d["bufferViews"][0]["buffer"] = "zero"; }),
       "scene.glb's glTF document has a bad buffer"},
      {"view not an object", withDocument([](nlohmann::json& d) { d["bufferViews"][1] = 7; }),
       "scene.glb's glTF document has a bad bufferViews"},
      {"buffers not a list", withDocument([](nlohmann::json& d) { d["buffers"] = "all"; }),
       "scene.glb's glTF document has a bad buffers"},
      {"images not a list", withDocument([](nlohmann::json& d) { d["images"] = "one"; }),
       "scene.glb has no texture to change"},
  };
  const std::string file = path("scene.glb");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(file, c.bytes);
    try {
      // An exposure of 1 differs from the recorded identity, so there is a real change to refuse.
      regradeGlb(file, SceneLook::exposure(1));
      ADD_FAILURE() << "re-graded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Also reached after ADD_FAILURE, which does not leave the loop. A refusal must come before
    // the file is touched.
    EXPECT_EQ(readBytes(file), c.bytes);
  }
  writeBytes(file, cases[1].bytes);
  // Asking for the look of a file without a binary chunk gives an empty optional, where re-grading
  // it throws.
  EXPECT_FALSE(readGlbLook(file));
}

TEST_F(GltfLookTest, HostileFilesEndInASentence) {
  struct Case {
    const char* fixture;
    std::string message;
  };
  const Case cases[] = {
      {"glb-json-parse-error", "scene.glb has a glTF document that cannot be read"},
      {"glb-json-number-overflow", "scene.glb has a glTF document that cannot be read"},
      {"crafted-glb-negative-float-offset", "scene.glb's glTF document has a bad byteOffset"},
      {"crafted-glb-string-buffer", "scene.glb's glTF document has a bad buffer"},
      {"crafted-glb-deep-nesting", "scene.glb's glTF document is nested too deeply"},
      {"glb-jpeg-dht", "scene.glb's texture could not be read"},
  };
  const std::string file = path("scene.glb");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Copied under the name scene.glb, so the sentences start with that name and not with the
    // fixture's.
    writeBytes(file, readBytes(testsupport::hostileFixture(c.fixture)));
    EXPECT_EQ(thrownText([&] { regradeGlb(file, SceneLook::exposure(1)); }), c.message);
    readGlbLook(file);  // nothing escapes
  }
  // A texture whose scan names a Huffman table it never defines is not handed to the decoder.
  Triangle t = triangle(SceneLook{});
  const std::string jpeg = readBytes(testsupport::hostileFixture("image-jpeg-undefined-huffman-table"));
  t.binary = t.geometry + jpeg;
  // Both lengths follow the new JPEG and its offset stays 60, so the picture itself is the one
  // thing wrong with the file.
  t.document["bufferViews"][2]["byteLength"] = jpeg.size();
  t.document["buffers"][0]["byteLength"] = t.binary.size();
  writeBytes(file, t.glb());
  EXPECT_EQ(thrownText([&] { regradeGlb(file, SceneLook::exposure(1)); }), "scene.glb's texture could not be read");
}

gs::SplatParams randomSplats(int n) {
  // A fixed seed: the same n gives the same splats in each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  gs::SplatParams params;
  params.resize(n);
  for (auto& group : params.groups)
    for (float& v : group) v = uniform(rng);
  return params;
}

// The largest gap between matching values; b must hold at least as many as a.
float worstDcDifference(const gs::SplatParams& a, const gs::SplatParams& b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.shDc().size(); ++i) worst = std::max(worst, std::abs(a.shDc()[i] - b.shDc()[i]));
  return worst;
}

TEST_F(GltfLookTest, ProjectWithOnlyAPly) {
  const gs::SplatParams scene = randomSplats(50);
  gs::writeSplatPly(scenePlyPath(folder()), scene, "");
  const SceneLook look = SceneLook::exposure(0.5);
  writeSceneLook(folder(), look);
  gs::SplatParams expected = scene;
  // The expected splats are graded in memory from the ungraded scene, so a look applied twice in
  // the file would show as a difference.
  SceneLook::applyToSplats(look, expected);
  EXPECT_LT(worstDcDifference(gs::readSplatPly(scenePlyPath(folder())), expected), 1e-4);
  EXPECT_EQ(readLookJson(lookJsonPath(folder())), look);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "output")) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so sort before comparing.
  std::sort(names.begin(), names.end());
  // The .splat and .glb files are not made where there were none, and no temporary file stays
  // behind.
  EXPECT_EQ(names, (std::vector<std::string>{"look.json", "scene.ply"}));
}

TEST_F(GltfLookTest, ProjectRegradeReachesEveryFileOnce) {
  const SceneLook a = SceneLook::exposure(0.5);
  const SceneLook b = SceneLook::contrast(0.2);
  const gs::SplatParams scene = randomSplats(40);
  // Files as a first re-grade to a left them when it stopped after the PLY: the PLY holds a,
  // while look.json and the other files still say the identity.
  gs::writeSplatPly(scenePlyPath(folder()), scene, "");
  // The PLY now carries a both in its colours and in its record, while the .splat and the mesh
  // stay ungraded.
  gs::bakeLookIntoPly(scenePlyPath(folder()), SceneLook{}, a, "");
  gs::writeSplatFile(sceneSplatPath(folder()), scene);
  writeBytes(sceneGlbPath(folder()), triangle(SceneLook{}).glb());
  nlohmann::json noLook = triangle(SceneLook{}).document;
  noLook.erase("extras");

  // The PLY has to go from a to b and the other two from the identity to b, so one common starting
  // look for the three would grade at least one wrongly.
  writeSceneLook(folder(), b);
  gs::SplatParams expected = scene;
  SceneLook::applyToSplats(b, expected);
  EXPECT_LT(worstDcDifference(gs::readSplatPly(scenePlyPath(folder())), expected), 1e-4)
      << "the PLY was graded from the identity, not from the look it already carried";
  EXPECT_EQ(readGlbLook(sceneGlbPath(folder())), b);
  EXPECT_EQ(readLookJson(lookJsonPath(folder())), b);

  // A mesh that records no look is left as it is.
  const std::string bare = assembleGlb(noLook, triangle(SceneLook{}).binary);
  writeBytes(sceneGlbPath(folder()), bare);
  // Must return without throwing: a mesh with no record is passed over here, although regradeGlb
  // refuses it when called directly.
  writeSceneLook(folder(), a);
  EXPECT_EQ(readBytes(sceneGlbPath(folder())), bare);
}

TEST_F(GltfLookTest, AFailedSplatBakeStopsTheRegrade) {
  gs::writeSplatPly(scenePlyPath(folder()), randomSplats(5), "");
  // A .splat file is a row of 32-byte records, and 33 bytes is no whole number of them.
  writeBytes(sceneSplatPath(folder()), std::string(33, 'x'));
  try {
    writeSceneLook(folder(), SceneLook::exposure(1));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "scene.splat is not a .splat file");
  }
  EXPECT_NE(gs::readPlyLook(scenePlyPath(folder())), SceneLook{});  // the PLY step stays done
  // look.json comes after the splat files, so it is absent when one of them fails. The PLY's own
  // record then tells a repeated call which look its colours already hold.
  EXPECT_FALSE(fs::exists(lookJsonPath(folder())));
}

}  // namespace
}  // namespace vesk
