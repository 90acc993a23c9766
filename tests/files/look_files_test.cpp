/*
 * Exercises how a colour look is kept and applied: as a PLY header comment, baked into the colours
 * of PLY and .splat files, and as JSON for one look or one per photo. A bake takes an old look to
 * undo and a new one to apply, so repeated bakes must pass in the look the file already holds. The
 * file readers answer bad input with the identity or an empty map, while a bake that fails throws
 * Error and must leave the file's bytes as they were. The last test covers the atomic file write
 * by itself.
 */
#include "files/look_files.h"

#include "platform/error.h"
#include "files/splat_file.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

using testsupport::readBytes;
using testsupport::writeBytes;

class LookFilesTest : public testsupport::TempFolderTest {};

// The seed is fixed, so two calls with the same count give the same splats and a failure can be
// repeated.
SplatParams randomSplats(int n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  SplatParams params;
  params.resize(n);
  for (auto& group : params.groups)
    for (float& v : group) v = uniform(rng);
  return params;
}

// Different lengths are recorded as a failure, but the loop still stops at the shorter one, so
// nothing is read past the end.
float worstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Saturation mixes the channels, so this look cannot be written as a gain per channel and takes
// the matrix form.
SceneLook graded() {
  return SceneLook::compose(SceneLook::compose(SceneLook::whiteBalance(0.3, -0.2), SceneLook::exposure(0.7)),
                            SceneLook::saturation(-0.5));
}

TEST(LookComments, WriteBothFormsAndParseBack) {
  const SceneLook gain = SceneLook::fromGainOffset({1.2f, 1.1f, 0.9f}, {0.01f, 0.0f, -0.02f});
  // The text comes without the leading "comment " word that parseLookComments requires, which is
  // why the test puts it back before parsing.
  EXPECT_EQ(lookComments(gain), "look gain 1.2 1.1 0.9 offset 0.01 0 -0.02");
  const std::optional<SceneLook> back = parseLookComments("comment " + lookComments(gain));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, gain);  // these values survive %.6g exactly

  const SceneLook matrix = graded();
  const std::string text = lookComments(matrix);
  EXPECT_EQ(text.rfind("look matrix ", 0), 0u);
  const std::optional<SceneLook> parsed = parseLookComments("comment " + text);
  ASSERT_TRUE(parsed);
  // Six significant digits can shift a value between 1 and 10 by up to 0.000005, so the matrix
  // form is compared with a tolerance and not exactly.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(parsed->m[i], matrix.m[i], 1e-5);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(parsed->o[i], matrix.o[i], 1e-5);
}

TEST(LookComments, RefusesLinesThatAreNotLooks) {
  // Each line breaks the form somewhere. The second has six numbers in total, as a valid line
  // does, but split four and two, so counting them all together would not be enough.
  for (const char* line : {"comment look gain 1 1 offset 0 0 0", "comment look gain 1 1 1 0 offset 0 0",
                           "Comment look gain 1 1 1 offset 0 0 0", "comment look gain 1 1 1x offset 0 0 0",
                           "comment look matrix 1 0 0 0 1 0 0 0 1 offset 0 0", "comment sky sh3 1 2 3",
                           "comment look", ""}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseLookComments(line));
  }
  // Any mix of spaces and tabs may part the words, as the double space and the tab show.
  const std::optional<SceneLook> spaced = parseLookComments("comment  look\tgain 2 2 2 offset 0 0 0");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->m[0], 2.0f);
}

TEST_F(LookFilesTest, ReadPlyLookFallsBackToTheIdentity) {
  const std::string plain = path("plain.ply");
  writeSplatPly(plain, randomSplats(2), "");
  EXPECT_EQ(readPlyLook(plain), SceneLook{});
  EXPECT_EQ(readPlyLook(path("missing.ply")), SceneLook{});
  // This string hides the function graded() for the rest of the test.
  const std::string graded = path("graded.ply");
  // The second line brings its own "comment" word, so the look has to be found behind an unrelated
  // comment.
  writeSplatPly(graded, randomSplats(2), "sky note\ncomment look gain 2 2 2 offset 0 0 0");
  EXPECT_EQ(readPlyLook(graded), SceneLook::fromGainOffset({2, 2, 2}, {0, 0, 0}));
}

TEST_F(LookFilesTest, PlyBakeMatchesTheLookInMemoryAndUndoes) {
  const SplatParams scene = randomSplats(300);
  const std::string file = path("scene.ply");
  // Both comments are there to be dropped: after the bake the header may hold neither the style
  // nor the earlier look.
  writeSplatPly(file, scene, "style old\ncomment look gain 1 1 1 offset 0 0 0");

  const SceneLook a = graded();
  bakeLookIntoPly(file, SceneLook{}, a, "");
  // The same look applied in memory gives the reference for the colours in the file; the positions
  // must not change at all.
  SplatParams expected = scene;
  SceneLook::applyToSplats(a, expected);
  const SplatParams baked = readSplatPly(file);
  EXPECT_LT(worstDifference(baked.shDc(), expected.shDc()), 1e-4);
  EXPECT_LT(worstDifference(baked.shRest(), expected.shRest()), 1e-4);
  EXPECT_EQ(baked.means(), scene.means());
  EXPECT_NE(readPlyLook(file), SceneLook{});
  const std::string header = readBytes(file).substr(0, 4000);
  EXPECT_EQ(header.find("comment style"), std::string::npos);
  EXPECT_EQ(header.find("comment look gain 1 1 1"), std::string::npos);
  EXPECT_FALSE(fs::exists(file + ".look"));

  const SceneLook b = SceneLook::contrast(0.3);
  // The old look is read back from the header each time. The first call replaces a with b, the
  // second replaces b with the identity, which should bring back the original colours. The
  // tolerance below is wider because rounding adds up over three bakes.
  bakeLookIntoPly(file, readPlyLook(file), b, "");
  bakeLookIntoPly(file, readPlyLook(file), SceneLook{}, "");
  const SplatParams back = readSplatPly(file);
  EXPECT_LT(worstDifference(back.shDc(), scene.shDc()), 1e-3);
  EXPECT_EQ(readPlyLook(file), SceneLook{});
  // The identity is shown by having no look comment, so undoing a look also removes its line.
  EXPECT_EQ(readBytes(file).find("comment look"), std::string::npos);
}

TEST_F(LookFilesTest, IdentityBakeKeepsRestExactlyAndCanWriteElsewhere) {
  const SplatParams scene = randomSplats(10);
  const std::string file = path("scene.ply");
  writeSplatPly(file, scene, "style fancy");
  const std::string before = readBytes(file);
  const std::string copy = path("copy.ply");
  // With a path as the last argument the result goes there, and the source must keep every byte.
  bakeLookIntoPly(file, SceneLook{}, SceneLook{}, copy);
  EXPECT_EQ(readBytes(file), before);
  const SplatParams out = readSplatPly(copy);
  EXPECT_EQ(out.shRest(), scene.shRest());
  // Base colours may differ by rounding even under an identity bake, whereas the remaining
  // coefficients must match exactly.
  EXPECT_LT(worstDifference(out.shDc(), scene.shDc()), 1e-6);
  EXPECT_EQ(readBytes(copy).find("comment"), std::string::npos);
}

TEST_F(LookFilesTest, FailedPlyBakesLeaveTheFile) {
  // Writes a valid file of three splats and keeps its bytes as the base for the broken variants
  // below.
  const std::string good = readBytes([&] {
    const std::string p = path("source.ply");
    writeSplatPly(p, randomSplats(3), "");
    return p;
  }());
  const std::string noHeader = "ply\nformat binary_little_endian 1.0\nelement vertex 1\n";
  std::string doubled = good;
  // The lengths passed to replace must match the text searched for, here 16 characters. If the
  // writer's header wording changes, find returns npos and replace throws std::out_of_range.
  doubled.replace(doubled.find("property float x"), 16, "property double x");
  std::string ascii = good;
  ascii.replace(ascii.find("binary_little_endian"), 20, "ascii");
  std::string noCount = good;
  noCount.replace(noCount.find("element vertex"), 14, "element splats");
  std::string bigCount = good;
  // Three billion does not fit a signed 32-bit integer, whose limit is 2147483647. The count must
  // still be understood and reported as more splats than the file holds.
  bigCount.replace(bigCount.find("element vertex 3"), 16, "element vertex 3000000000");
  struct Case {
    const char* name;
    std::string bytes;
    SceneLook oldLook;
    std::string message;
  };
  // A saturation of -1 turns all three channels into one grey value, so the old look has no
  // inverse and the bake must refuse. The other cases damage the file instead and use an old look
  // that can be undone.
  const Case cases[] = {
      {"black and white", good, SceneLook::saturation(-1.0),
       "scene.ply was written with Saturation at -100, in black and white, so its colour cannot be brought back. "
       "Train again \xE2\x80\x94 or continue from the checkpoint \xE2\x80\x94 to write it in colour."},
      {"no header", noHeader, SceneLook{}, "scene.ply has no PLY header"},
      {"double", doubled, SceneLook{}, "scene.ply has a property that is not a float: property double x"},
      {"ascii", ascii, SceneLook{}, "scene.ply has no base colours to change"},
      {"no count", noCount, SceneLook{}, "scene.ply does not say how many splats it holds"},
      {"cut short", good.substr(0, good.size() - 1), SceneLook{}, "scene.ply ends part way through a splat"},
      {"huge count", bigCount, SceneLook{}, "scene.ply ends part way through a splat"},
  };
  const std::string file = path("scene.ply");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(file, c.bytes);
    try {
      bakeLookIntoPly(file, c.oldLook, SceneLook::exposure(1), "");
      ADD_FAILURE() << "baked";
    } catch (const Error& e) {
      // The message carries the bare file name, without the temporary folder.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A failure must neither alter the target nor leave a .look file beside it.
    EXPECT_EQ(readBytes(file), c.bytes);
    EXPECT_FALSE(fs::exists(file + ".look"));
  }
  try {
    bakeLookIntoPly(path("missing.ply"), SceneLook{}, SceneLook{}, "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open missing.ply");
  }
}

TEST_F(LookFilesTest, SplatBake) {
  const std::string file = path("scene.splat");
  // One record is 32 bytes, with red, green and blue at 24 to 26. Byte 27 and the mark at byte 3
  // lie outside the colours and must come through unchanged.
  std::string record(32, '\0');
  record[24] = static_cast<char>(255);
  record[25] = static_cast<char>(100);
  record[26] = static_cast<char>(51);
  record[27] = static_cast<char>(7);
  record[3] = 'x';
  writeBytes(file, record + record);
  // Doubles red, halves blue: 255 stays 255, 51 becomes 26.
  const SceneLook look = SceneLook::fromGainOffset({2.0f, 1.0f, 0.5f}, {0, 0, 0});
  bakeLookIntoSplat(file, SceneLook{}, look, "");
  const std::string out = readBytes(file);
  ASSERT_EQ(out.size(), 64u);
  // Two records show that the bake steps by 32 bytes and does not stop after the first.
  for (int r = 0; r < 2; ++r) {
    // Plain char may be signed, in which case 255 would read as -1 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(out[32 * r + 24]), 255);
    EXPECT_EQ(static_cast<unsigned char>(out[32 * r + 25]), 100);
    EXPECT_EQ(static_cast<unsigned char>(out[32 * r + 26]), 26);
    EXPECT_EQ(static_cast<unsigned char>(out[32 * r + 27]), 7);
    EXPECT_EQ(out[32 * r + 3], 'x');
  }

  const std::string odd = path("odd.splat");
  // 33 bytes is one more than a whole record, so the file is refused and left alone.
  writeBytes(odd, std::string(33, 'a'));
  try {
    bakeLookIntoSplat(odd, SceneLook{}, look, "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "odd.splat is not a .splat file");
  }
  EXPECT_EQ(readBytes(odd), std::string(33, 'a'));

  const std::string empty = path("empty.splat");
  // Zero bytes is a whole number of records, so an empty file is accepted and stays empty.
  writeBytes(empty, "");
  bakeLookIntoSplat(empty, SceneLook{}, look, "");
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(LookFilesTest, LookJson) {
  // The JSON library sorts object keys by default, which puts blue first and keeps the text
  // stable.
  EXPECT_EQ(lookToJson(SceneLook{}).dump(),
            "{\"blue\":[0.0,0.0,1.0],\"green\":[0.0,1.0,0.0],\"offset\":[0.0,0.0,0.0],\"red\":[1.0,0.0,0.0]}");
  struct Case {
    const char* text;
    std::optional<SceneLook> look;
  };
  // An offset of the wrong length counts as zero, but a gain of the wrong length refuses the whole
  // object, even when valid red, green and blue rows are present.
  const Case cases[] = {
      {R"({"gain":[2,2,2]})", SceneLook::fromGainOffset({2, 2, 2}, {0, 0, 0})},
      {R"({"gain":[2,2.5,3],"offset":[0.5,0,0]})", SceneLook::fromGainOffset({2, 2.5f, 3}, {0.5f, 0, 0})},
      {R"({"gain":[2,2,2],"offset":[1,1]})", SceneLook::fromGainOffset({2, 2, 2}, {0, 0, 0})},
      {R"({"gain":[2,2],"red":[1,0,0],"green":[0,1,0],"blue":[0,0,1]})", std::nullopt},
      {R"({"red":[1,0,0],"green":[0,1,0]})", std::nullopt},
      {R"({"red":[1,0,0],"green":[0,1,0],"blue":[0,0,"1"]})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lookFromJson(nlohmann::json::parse(c.text)), c.look);
  }

  const std::string file = path("output/look.json");
  const SceneLook look = graded();
  writeLookJson(file, look);  // the folder is made
  // Equality is exact here, unlike the matrix comment, so the JSON must keep enough digits to
  // restore each float.
  EXPECT_EQ(readLookJson(file), look);
  EXPECT_EQ(readBytes(file).find(' '), std::string::npos);
  writeBytes(file, R"({"red":[1,0,0],"green":[0,1,0]})");
  // An incomplete look, text that is not JSON and a missing file all give the identity instead of
  // an exception.
  EXPECT_EQ(readLookJson(file), SceneLook{});
  writeBytes(file, "not json");
  EXPECT_EQ(readLookJson(file), SceneLook{});
  EXPECT_EQ(readLookJson(path("missing.json")), SceneLook{});
}

TEST_F(LookFilesTest, PerPhotoLooks) {
  const std::string file = path("exposure.json");
  const std::map<std::string, SceneLook> looks{{"b.jpg", SceneLook::exposure(1)}, {"a.jpg", graded()}};
  writeLooks(file, looks);
  EXPECT_EQ(readLooks(file), looks);
  // This file is indented and its names are sorted, whereas the single look above is written
  // without spaces.
  EXPECT_NE(readBytes(file).find("\n  \"a.jpg\": {"), std::string::npos);

  // Names from an imported model that are not UTF-8 are written with U+FFFD in their place.
  writeLooks(file, {{"b\xFC.jpg", graded()}});
  EXPECT_EQ(readLooks(file), (std::map<std::string, SceneLook>{{"b\xEF\xBF\xBD.jpg", graded()}}));

  // In an array the position becomes the name. The 7 is skipped as it is no look, yet it still
  // uses up position 1, so the last entry is "2".
  writeBytes(file, R"([{"gain":[2,2,2]}, 7, {"gain":[3,3,3]}])");
  const std::map<std::string, SceneLook> list = readLooks(file);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at("0").m[0], 2.0f);
  EXPECT_EQ(list.at("2").m[0], 3.0f);
  writeBytes(file, R"({"gain":[2,2,2]})");
  EXPECT_TRUE(readLooks(file).empty());  // an object's members are names, and "gain" holds no look
  writeBytes(file, "[");
  EXPECT_TRUE(readLooks(file).empty());
}

TEST_F(LookFilesTest, AtomicWriteReportsWhatFailed) {
  const std::string nested = path("a/b/c.txt");
  // The length is given because the text has a zero byte inside, where a plain literal would end
  // after "x". The \r\n shows that line ends are not translated.
  writeFileAtomically(nested, std::string("x\0y\r\n", 5));
  EXPECT_EQ(readBytes(nested), std::string("x\0y\r\n", 5));
  EXPECT_FALSE(fs::exists(nested + ".part"));

  // A folder in the target's place cannot be replaced by a file.
  const std::string blocked = path("blocked");
  // The inner folder keeps the target from being empty, and its survival shows that the failed
  // write removed nothing.
  fs::create_directories(dir_ / "blocked" / "inside");
  try {
    writeFileAtomically(blocked, "text");
    ADD_FAILURE();
  } catch (const Error& e) {
    // Only the start is compared, because the reason after the colon can differ between systems.
    // Unlike the bake messages, this one names the full path.
    EXPECT_EQ(std::string(e.what()).rfind("Could not replace " + blocked + ": ", 0), 0u);
  }
  EXPECT_TRUE(fs::exists(dir_ / "blocked" / "inside"));
}

}  // namespace
}  // namespace vesk::gs
