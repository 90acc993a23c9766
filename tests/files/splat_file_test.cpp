/*
 * Checks the writers and readers of splat scenes in PLY and in the compact .splat format. Scenes
 * are written to a temporary folder and read back, or compared with bytes worked out by hand;
 * hand-made PLY text covers the variants and damage that the writer itself does not produce.
 * Failures must arrive as an Error with a readable sentence that names the file, and a header's
 * claims must be refused before memory is set aside for them. The sky travels as a comment line
 * inside the PLY header.
 */
#include "files/splat_file.h"

#include "core/child_process.h"
#include "platform/error.h"
#include "tests/support/hostile.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <chrono>
#include <cstdlib>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

using testsupport::readBytes;
using testsupport::writeBytes;

class SplatFileTest : public testsupport::TempFolderTest {};

// The fixed seed makes a failure repeatable. Values fill each group in full, including the rest
// coefficients above degree 1, so shDegree does not limit what a round trip has to preserve.
SplatParams randomSplats(int count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  SplatParams params;
  params.resize(count);
  params.shDegree = 1;
  for (std::vector<float>& group : params.groups)
    for (float& v : group) v = value(random);
  return params;
}

// Comparing bytes lets a NaN equal itself and tells -0 from +0, which == on floats would not do.
// shDegree is left out on purpose of the comparison: randomSplats sets 1, while a file read back
// reports 3.
bool sameBits(const SplatParams& a, const SplatParams& b) {
  if (a.count != b.count) return false;
  for (int g = 0; g < kSplatGroupCount; ++g)
    if (a.groups[g].size() != b.groups[g].size() ||
        std::memcmp(a.groups[g].data(), b.groups[g].data(), a.groups[g].size() * sizeof(float)) != 0)
      return false;
  return true;
}

// A hand-made PLY: the properties (type, name) of one vertex element and its rows.
struct PlyProp {
  std::string type, name;
};
// The text in before lands between the format line and the vertex element, which lets a test put
// another element first. Binary numbers are copied in the machine's own byte order, so
// binary_little_endian bodies are right on a little-endian machine. A type other than uchar or
// double is written as a 4-byte float; the ascii form ignores types.
std::string makePly(const std::string& format, const std::vector<PlyProp>& props,
                    const std::vector<std::vector<double>>& rows, const std::string& before = "") {
  std::ostringstream out;
  out << "ply\nformat " << format << " 1.0\n" << before << "element vertex " << rows.size() << "\n";
  for (const PlyProp& p : props) out << "property " << p.type << " " << p.name << "\n";
  out << "end_header\n";
  for (const std::vector<double>& row : rows) {
    for (std::size_t i = 0; i < props.size(); ++i) {
      const std::string& t = props[i].type;
      if (format == "ascii") {
        out << row[i] << (i + 1 < props.size() ? " " : "\n");
      } else if (t == "uchar") {
        out.put(static_cast<char>(static_cast<std::uint8_t>(row[i])));
      } else if (t == "double") {
        out.write(reinterpret_cast<const char*>(&row[i]), 8);
      } else {
        const float f = static_cast<float>(row[i]);
        out.write(reinterpret_cast<const char*>(&f), 4);
      }
    }
  }
  return out.str();
}

std::vector<PlyProp> floats(const std::vector<std::string>& names) {
  std::vector<PlyProp> props;
  for (const std::string& n : names) props.push_back({"float", n});
  return props;
}

TEST_F(SplatFileTest, PlyRoundTripsBitForBit) {
  SplatParams params = randomSplats(70000, 1);  // more than one write block
  // Negative zero, NaN and infinity show that neither the writer nor the reader tidies up values.
  params.means()[5] = -0.0f;
  params.opacity()[3] = std::numeric_limits<float>::quiet_NaN();
  params.scales()[7] = std::numeric_limits<float>::infinity();
  const std::string file = path("scene.ply");
  // The writer puts "comment " before the text, so a newline followed by "comment " yields a
  // second header line, here the one with the sky.
  writeSplatPly(file, params, "Quillane MCMC iteration 7000\ncomment " + skyComment(std::vector<float>(48, 0.25f)));
  // The data is first written to a .partial file, which must be gone once it has taken the final
  // name.
  EXPECT_FALSE(fs::exists(file + ".partial"));

  const std::string bytes = readBytes(file);
  // The 11 is the length of "end_header" plus its newline; the binary body starts right after it.
  const std::string header = bytes.substr(0, bytes.find("end_header\n") + 11);
  EXPECT_EQ(header.rfind("ply\nformat binary_little_endian 1.0\ncomment Quillane MCMC iteration 7000\ncomment sky sh3 0.25", 0), 0u);
  EXPECT_NE(header.find("\nelement vertex 70000\nproperty float x\n"), std::string::npos);
  // One vertex is 62 float properties of 4 bytes, 248 bytes, with no padding between rows.
  EXPECT_EQ(bytes.size(), header.size() + 70000u * 248u);

  const SplatParams back = readSplatPly(file);
  EXPECT_EQ(back.shDegree, 3);  // all 45 rest coefficients are always written
  EXPECT_TRUE(sameBits(back, params));

  std::uint64_t count = 0;
  bool isSplat = false;
  ASSERT_TRUE(readPlyHeader(file, count, isSplat));
  EXPECT_EQ(count, 70000u);
  EXPECT_TRUE(isSplat);
  EXPECT_FALSE(readPlyHeader(path("missing.ply"), count, isSplat));
  // The sky is found although it is the second comment, so plyComment has to look past lines that
  // are not a sky.
  const std::optional<std::vector<float>> sky = plyComment(file);
  ASSERT_TRUE(sky.has_value());
  EXPECT_EQ(*sky, std::vector<float>(48, 0.25f));
}

TEST_F(SplatFileTest, AnIndependentReaderFindsTheSplats) {
  const SplatParams params = randomSplats(3, 2);
  const std::string file = path("scene.ply");
  writeSplatPly(file, params, "");
  // numpy reads the file by property name as little-endian floats, sharing no code with the reader
  // under test. Nine significant digits are enough to restore a 32-bit float exactly, which is why
  // the checks below can ask for equality. The script needs numpy in the system Python.
  const std::string script = R"(
import sys, numpy as np
data = open(sys.argv[1], 'rb').read()
end = data.index(b'end_header\n') + len(b'end_header\n')
lines = data[:end].decode().split('\n')
count = int([l for l in lines if l.startswith('element vertex')][0].split()[2])
names = [l.split()[2] for l in lines if l.startswith('property float')]
rows = np.frombuffer(data[end:], dtype=np.dtype([(n, '<f4') for n in names]), count=count)
first = rows[0]
print(count, len(names), *['%.9g' % first[n] for n in ('x', 'f_dc_0', 'f_rest_0', 'f_rest_15', 'opacity', 'scale_2', 'rot_0')])
)";
  std::vector<std::string> lines;
  const ProcessResult result =
      runProcess("/usr/bin/python3", {"-c", script, file}, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(result.exitCode, 0) << (lines.empty() ? result.error : lines.back());
  ASSERT_EQ(lines.size(), 1u);
  std::istringstream in(lines[0]);
  std::size_t count = 0, properties = 0;
  float x, dc, restR, restG, opacity, scale, rot;
  in >> count >> properties >> x >> dc >> restR >> restG >> opacity >> scale >> rot;
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(properties, 62u);
  EXPECT_EQ(x, params.means()[0]);
  EXPECT_EQ(dc, params.shDc()[0]);
  EXPECT_EQ(restR, params.shRest()[0]);  // coefficient 1, red
  // The file stores the rest coefficients channel by channel, 15 red ones first, while memory
  // keeps the three channels of a coefficient together. So f_rest_15 in the file is shRest()[1] in
  // memory.
  EXPECT_EQ(restG, params.shRest()[1]);  // coefficient 1, green: f_rest_15
  EXPECT_EQ(opacity, params.opacity()[0]);
  EXPECT_EQ(scale, params.scales()[2]);
  EXPECT_EQ(rot, params.quats()[0]);
}

// With no splats the PLY ends with its header, and the .splat, which has no header, is an empty
// file. Reading the empty PLY back is valid and gives zero splats.
TEST_F(SplatFileTest, EmptySetsWriteEmptyBodies) {
  SplatParams empty;
  writeSplatPly(path("empty.ply"), empty, "");
  writeSplatFile(path("empty.splat"), empty);
  const std::string ply = readBytes(path("empty.ply"));
  EXPECT_NE(ply.find("\nelement vertex 0\n"), std::string::npos);
  EXPECT_EQ(ply.substr(ply.size() - 11), "end_header\n");
  EXPECT_EQ(readBytes(path("empty.splat")), "");
  EXPECT_EQ(readSplatPly(path("empty.ply")).count, 0);
}

TEST_F(SplatFileTest, RestCoefficientsSetTheDegree) {
  struct Case {
    int restProperties;
    int degree;
    int perChannelTaken;
  };
  // A degree d has (d + 1)^2 - 1 rest coefficients per channel: 3, 8 or 15. With 72 properties
  // there are 24 per channel, of which the first 15 are kept and the degree stays 3.
  for (const Case& c : {Case{0, 0, 0}, Case{9, 1, 3}, Case{24, 2, 8}, Case{45, 3, 15}, Case{72, 3, 15}}) {
    SCOPED_TRACE(c.restProperties);
    std::vector<std::string> names{"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "rot_0"};
    std::vector<double> row{1, 2, 3, 0.1, 0.2, 0.3, 0.5, -1, 0.9};
    for (int i = 0; i < c.restProperties; ++i) {
      names.push_back("f_rest_" + std::to_string(i));
      row.push_back(100 + i);
    }
    writeBytes(path("rest.ply"), makePly("binary_little_endian", floats(names), {row}));
    const SplatParams p = readSplatPly(path("rest.ply"));
    EXPECT_EQ(p.shDegree, c.degree);
    const int perChannel = c.restProperties / 3;
    for (int ch = 0; ch < 3; ++ch)
      for (int k = 0; k < 15; ++k) {
        // Channels are spaced by the file's own count per channel, not by 15. With 72 properties,
        // green starts at f_rest_24, whose value is 124. Slots that the file does not fill must be
        // 0.
        const float expected = k < c.perChannelTaken ? static_cast<float>(100 + ch * perChannel + k) : 0.0f;
        EXPECT_EQ(p.shRest()[3 * k + ch], expected) << ch << "/" << k;
      }
    // Missing properties take their defaults: scales -5, rotation (w 1, rest 0).
    EXPECT_EQ(p.scales()[0], -1.0f);
    EXPECT_EQ(p.scales()[1], -5.0f);
    EXPECT_EQ(p.quats()[0], 0.9f);
    EXPECT_EQ(p.quats()[1], 0.0f);
  }
}

TEST_F(SplatFileTest, PointPliesBecomeSplats) {
  const float c0 = 0.2820948f;
  // This turns a 0..255 colour into a base coefficient: 51 gives (0.2 - 0.5) / 0.2820948 =
  // -1.0635. The sum is done in double and rounded once at the end, because the results are
  // compared exactly.
  auto dcOf = [c0](double v) { return static_cast<float>((v / 255.0 - 0.5) / static_cast<double>(c0)); };
  struct Case {
    const char* what;
    std::string ply;
    std::array<float, 3> dc;
  };
  const std::vector<PlyProp> coloured{{"float", "x"}, {"float", "y"}, {"float", "z"},
                                      {"uchar", "red"}, {"uchar", "green"}, {"uchar", "blue"}};
  const std::vector<PlyProp> floatColour{{"float", "x"}, {"float", "y"}, {"float", "z"},
                                         {"float", "red"}, {"float", "green"}, {"float", "blue"}};
  // Without opacity the file counts as plain points, so its scale 0.3 and rotation 0.7 are ignored
  // in favour of the point defaults. It also covers positions stored as doubles and the grey of
  // 200 used when there is no colour.
  const std::vector<PlyProp> noOpacity{{"double", "x"}, {"double", "y"}, {"double", "z"},
                                       {"float", "scale_0"}, {"float", "rot_0"}};
  const Case cases[] = {
      {"uchar colours (as COLMAP writes)", makePly("binary_little_endian", coloured, {{1, 2, 3, 255, 0, 51}}),
       {dcOf(255), dcOf(0), dcOf(51)}},
      {"ascii", makePly("ascii", coloured, {{1, 2, 3, 255, 0, 51}}), {dcOf(255), dcOf(0), dcOf(51)}},
      {"float colours stay on the 0..255 scale", makePly("binary_little_endian", floatColour, {{1, 2, 3, 1, 0.5, 0}}),
       {dcOf(1), dcOf(0.5), dcOf(0)}},
      {"scale and rotation but no opacity", makePly("binary_little_endian", noOpacity, {{1, 2, 3, 0.3, 0.7}}),
       {dcOf(200), dcOf(200), dcOf(200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(path("points.ply"), c.ply);
    const SplatParams p = readSplatPly(path("points.ply"));
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.means(), (std::vector<float>{1, 2, 3}));
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(p.shDc()[ch], c.dc[ch]);
    // Opacity is stored before the sigmoid, so 4 means about 0.98. The scale is stored as a
    // logarithm, so a point gets a size of 0.01, and the quaternion has w first.
    EXPECT_EQ(p.opacity()[0], 4.0f);
    EXPECT_EQ(p.scales()[0], std::log(0.01f));
    EXPECT_EQ(p.quats(), (std::vector<float>{1, 0, 0, 0}));
    EXPECT_EQ(p.shDegree, 0);
  }
}

TEST_F(SplatFileTest, HeaderToleratesCarriageReturns) {
  std::string ply = makePly("binary_little_endian", floats({"x", "y", "z"}), {{1, 2, 3}});
  const std::string header = ply.substr(0, ply.find("end_header\n") + 11);
  std::string crlf;
  // Line ends change in the header alone. The body is raw floats, where a byte of value 10 is data
  // and must not gain a carriage return.
  for (char ch : header) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  writeBytes(path("crlf.ply"), crlf + ply.substr(header.size()));
  EXPECT_EQ(readSplatPly(path("crlf.ply")).means(), (std::vector<float>{1, 2, 3}));
}

TEST_F(SplatFileTest, BadFilesFailWithASentence) {
  const std::vector<PlyProp> xyz = floats({"x", "y", "z"});
  const std::string good = makePly("binary_little_endian", xyz, {{1, 2, 3}, {4, 5, 6}});
  const std::string p = path("bad.ply");
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Each case breaks one thing, and the whole message is compared, so changing the wording in the
  // reader means changing it here. The short body lacks the last of its 24 bytes; a number that
  // cannot be parsed in an ascii body is reported as truncation too.
  const Case cases[] = {
      {"not a PLY", "solid cube\n", p + " is not a PLY file"},
      {"big-endian", makePly("binary_big_endian", xyz, {{1, 2, 3}}), "Unsupported PLY format 'binary_big_endian' in " + p},
      {"face first", makePly("binary_little_endian", xyz, {{1, 2, 3}}, "element face 0\n"),
       "PLY vertex element must come first: " + p},
      {"list on vertices", "ply\nformat ascii 1.0\nelement vertex 1\nproperty list uchar int idx\nend_header\n",
       "Unsupported list property on vertices in " + p},
      {"no end_header", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n", p + " has no end_header"},
      {"no positions", makePly("binary_little_endian", floats({"x", "y"}), {{1, 2}}), p + " has no vertex positions"},
      {"short body", good.substr(0, good.size() - 1), "Truncated PLY: " + p},
      {"bad ascii number", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                           "property float z\nend_header\n1 2 x\n",
       "Truncated PLY: " + p},
      {"bad count", "ply\nformat ascii 1.0\nelement vertex -3\nend_header\n", p + " has a bad vertex count '-3'"},
      // Zero-byte records of an unknown type: a 5 MB file once claimed 1.66 GB this way.
      {"unknown binary type", "ply\nformat binary_little_endian 1.0\nelement vertex 100\nproperty foo x\n"
                              "property foo y\nproperty foo z\nend_header\n" + std::string(100, '\0'),
       "Unsupported PLY property type 'foo' in " + p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(p, c.bytes);
    try {
      readSplatPly(p);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  try {
    readSplatPly(path("missing.ply"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), "Cannot open " + path("missing.ply"));
  }
}

TEST_F(SplatFileTest, ALyingVertexCountIsRefusedBeforeAllocating) {
  // Counts whose arrays would not fit in memory or whose byte size overflows 64 bits.
  for (const char* count : {"18446744073709551615", "4611686018427387904", "1000000000000"}) {
    SCOPED_TRACE(count);
    for (const char* format : {"binary_little_endian", "ascii"}) {
      std::string ply = std::string("ply\nformat ") + format + " 1.0\nelement vertex " + count +
                        "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
      ply += std::string(24, '\0');
      writeBytes(path("liar.ply"), ply);
      EXPECT_THROW(readSplatPly(path("liar.ply")), Error);
    }
  }
}

TEST_F(SplatFileTest, TheFuzzedFileOfZeroByteRecordsIsRefusedAtOnce) {
  // A gzip member: a 10-byte header, the file name when flagged, then raw deflate.
  const std::string gz = readBytes(testsupport::hostileFixture("crafted-ply-zero-stride-5mb.gz"));
  // The fixed gzip header is 10 bytes and the trailer 8, so a file of 18 bytes or fewer has no
  // compressed data.
  ASSERT_GT(gz.size(), 18u);
  std::size_t at = 10;
  // Bit 0x08 marks a stored file name that ends with a zero byte; the data starts after it. Other
  // optional header fields are not skipped, so a replacement fixture must be made without them.
  if (gz[3] & 0x08) at = gz.find('\0', at) + 1;
  int length = 0;
  // The stream is raw deflate without a zlib header, hence this variant of the decoder. It stops
  // at the last block, so the 8 trailer bytes passed along do no harm. The buffer belongs to the
  // caller and is freed below.
  char* ply = stbi_zlib_decode_noheader_malloc(gz.data() + at, static_cast<int>(gz.size() - at), &length);
  ASSERT_NE(ply, nullptr);
  writeBytes(path("hostile.ply"), std::string(ply, static_cast<std::size_t>(length)));
  std::free(ply);
  // The clock starts after unpacking and writing, so it measures the reader's refusal. The limit
  // catches a reader that loops over the claimed records before it checks their type.
  const auto start = std::chrono::steady_clock::now();
  try {
    readSplatPly(path("hostile.ply"));
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported PLY property type 'foo' in " + path("hostile.ply"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(SplatFileTest, SplatRecordsAreCompactAndByImportance) {
  SplatParams params;
  params.resize(4);
  // With opacity 0 the sigmoid is 0.5, so the importances are 0.5 * exp(-3) = 0.025 for splat 0,
  // 0.5 for splat 1 and 0.5 * exp(-6) = 0.0012 for splat 2.
  const float scales[4] = {-1, 0, -2, 0};
  const float opacities[4] = {0, 0, 0, std::numeric_limits<float>::quiet_NaN()};
  for (int i = 0; i < 4; ++i) {
    for (int a = 0; a < 3; ++a) {
      // The first mean is ten times the index, which identifies a splat after sorting.
      params.means()[3 * i + a] = static_cast<float>(10 * i + a);
      params.scales()[3 * i + a] = scales[i];
    }
    params.opacity()[i] = opacities[i];
  }
  // The colour is 0.5 + 0.2820948 * dc: -3 gives -0.35, clamped to 0, and 3 gives 1.35, clamped to
  // 255. A coefficient of 0 gives 127.5, cut to 127.
  params.shDc()[3] = -3.0f;  // splat 1: red 0, green +3 -> 255, blue 0 -> 127
  params.shDc()[4] = 3.0f;
  params.quats()[4] = 2.0f;  // splat 1: w only; the others keep the zero quaternion
  writeSplatFile(path("scene.splat"), params);
  const std::string bytes = readBytes(path("scene.splat"));
  // A record is 32 bytes: position at 0, scale at 12, colour and opacity at 24, rotation at 28.
  ASSERT_EQ(bytes.size(), 4u * 32u);
  // The cast matters because char may be signed, and then a byte of 255 would read as -1.
  auto byte = [&](int record, int at) { return static_cast<std::uint8_t>(bytes[32 * record + at]); };
  auto firstMean = [&](int record) {
    float v;
    std::memcpy(&v, &bytes[32 * record], 4);
    return v;
  };
  // Importance sigmoid(opacity)·exp(Σ scales): splat 1, then 0, then 2; the NaN one last.
  EXPECT_EQ(firstMean(0), 10.0f);
  EXPECT_EQ(firstMean(1), 0.0f);
  EXPECT_EQ(firstMean(2), 20.0f);
  EXPECT_EQ(firstMean(3), 30.0f);
  float scale;
  std::memcpy(&scale, &bytes[12], 4);
  // The file holds the scale itself and not its logarithm: exp(0) = 1.
  EXPECT_EQ(scale, 1.0f);
  EXPECT_EQ(byte(0, 24), 0);
  EXPECT_EQ(byte(0, 25), 255);
  EXPECT_EQ(byte(0, 26), 127);
  EXPECT_EQ(byte(0, 27), 127);  // 255 · sigmoid(0), truncated
  // The quaternion is normalised, so w = 2 becomes 1, and then stored as value * 128 + 128. A
  // component of 0 is therefore 128.
  EXPECT_EQ(byte(0, 28), 255);  // w = 1 -> 256, clamped
  EXPECT_EQ(byte(0, 29), 128);
  for (int at = 28; at < 32; ++at) EXPECT_EQ(byte(1, at), 128) << at;  // zero quaternion
  EXPECT_EQ(byte(3, 27), 0);  // NaN opacity
}

TEST_F(SplatFileTest, AFailedWriteLeavesTheTarget) {
  const SplatParams params = randomSplats(2, 3);
  // The target is a folder the rename cannot replace: it stays, and the finished file is kept.
  const std::string folder = path("taken.ply");
  // The inner folder keeps the target from being empty, since a rename may replace an empty folder
  // on some systems.
  fs::create_directories(fs::path(folder) / "inside");
  try {
    writeSplatPly(folder, params, "");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // Just the start is compared, because the reason given by the system follows it.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot replace " + folder + ": ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(fs::path(folder) / "inside"));
  EXPECT_TRUE(fs::exists(folder + ".partial"));

  // The writer does not create missing parent folders. The message names the requested file and
  // not the .partial one.
  const std::string nowhere = path("no/such/folder/scene.splat");
  try {
    writeSplatFile(nowhere, params);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), "Cannot write " + nowhere);
  }

  // Replacing an existing file leaves only the new one.
  const std::string file = path("scene.ply");
  writeBytes(file, "old");
  writeSplatPly(file, params, "");
  EXPECT_TRUE(sameBits(readSplatPly(file), params));
}

TEST(SkyComment, AcceptsOnlyFortyEightFiniteNumbers) {
  std::vector<float> sky(48);
  // Multiples of 0.125 are exact in binary and short in decimal, so the text must parse back to
  // equal floats.
  for (int i = 0; i < 48; ++i) sky[i] = 0.125f * i - 2.0f;
  const std::string text = skyComment(sky);
  EXPECT_EQ(text.rfind("sky sh3 -2 -1.875 ", 0), 0u);
  EXPECT_EQ(parseSkyComment("comment " + text), sky);
  EXPECT_EQ(skyComment({}), "sky sh3");

  // With 47 good numbers in place, a case can add a single bad token as number 48, and that token
  // is then the reason for the refusal.
  std::string fortySeven = "comment sky sh3";
  for (int i = 0; i < 47; ++i) fortySeven += " 1";
  struct Case {
    const char* what;
    std::string line;
  };
  for (const Case& c : {Case{"47 numbers", fortySeven}, Case{"a nan", fortySeven + " nan"},
                        Case{"an infinity", fortySeven + " inf"}, Case{"trailing characters", fortySeven + " 1x"},
                        Case{"no comment word", fortySeven.substr(8) + " 1 1"},
                        Case{"other comment", "comment Quillane MCMC iteration 7000"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parseSkyComment(c.line).has_value());
  }
  // The same line with a proper number 48 is accepted, which shows that the refusals above come
  // from the added token.
  EXPECT_TRUE(parseSkyComment(fortySeven + " 1").has_value());
  // A file that cannot be opened gives no comment and does not throw, unlike readSplatPly.
  EXPECT_FALSE(plyComment("/nonexistent/vesk/scene.ply").has_value());
}

}  // namespace
}  // namespace vesk::gs
