/*
 * Moves splat sets between SplatParams and two file layouts. Both writers check the array sizes,
 * then pass a body to writeThroughPartialFile, so the target is replaced only after the whole body
 * has run. readSplatPly goes from header to named Fields, bounds the vertex count by the file
 * size, and only then sizes the arrays and fills them vertex by vertex. Sky coefficients travel as
 * a header comment: skyComment makes text that writeSplatPly can take, and plyComment finds it
 * again through parseSkyComment.
 */
#include "files/splat_file.h"

#include "platform/error.h"
#include "core/file_replace.h"
#include "core/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <system_error>

namespace vesk::gs {
namespace {

// Values go between memory and file by memcpy or as whole blocks, with no byte swapping, so a
// big-endian build has to stop here.
static_assert(std::endian::native == std::endian::little, "the splat files are little-endian");

// 3 position + 3 normal + 3 dc + 45 rest + 1 opacity + 3 scale + 4 rotation floats.
constexpr std::size_t kPlyFloats = 62;
// Splats per write: 65536 × 62 × 4 bytes is 15.5 MiB of buffer, however large the set is.
constexpr std::size_t kBlockSplats = 65536;
// Lets the point colour conversion run in double and round to float once, at the end.
constexpr double kShC0Wide = static_cast<double>(kShC0);

enum class PlyType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64, Unknown };

// Takes both the C-style and the sized spelling of each type. A name it does not know is no error
// here; readSplatPly decides whether that matters.
PlyType plyTypeOf(const std::string& type) {
  if (type == "char" || type == "int8") return PlyType::Int8;
  if (type == "uchar" || type == "uint8") return PlyType::UInt8;
  if (type == "short" || type == "int16") return PlyType::Int16;
  if (type == "ushort" || type == "uint16") return PlyType::UInt16;
  if (type == "int" || type == "int32") return PlyType::Int32;
  if (type == "uint" || type == "uint32") return PlyType::UInt32;
  if (type == "float" || type == "float32") return PlyType::Float32;
  if (type == "double" || type == "float64") return PlyType::Float64;
  return PlyType::Unknown;
}

// A property can start at any byte of a packed record, so a direct typed read could be misaligned;
// memcpy has no such limit.
template <typename T>
double loadAs(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return static_cast<double>(value);
}

// One vertex property as the reader needs it, from either a binary record or an ASCII row.
struct Field {
  // A default-constructed Field stands for a property the header lacks, which makes the getters
  // return their fallback.
  bool present = false;
  PlyType type = PlyType::Unknown;
  std::uint64_t offset = 0;
  std::size_t column = 0;  // position in header order, for ASCII rows

  // The fallback covers a missing property only, not a bad value. ASCII rows were parsed to double
  // already, so the declared type matters for binary records alone.
  double number(const unsigned char* record, const std::vector<double>& row, bool ascii,
                double fallback) const {
    if (!present) return fallback;
    if (ascii) return row[column];
    const unsigned char* at = record + offset;
    switch (type) {
      case PlyType::Int8: return loadAs<std::int8_t>(at);
      case PlyType::UInt8: return loadAs<std::uint8_t>(at);
      case PlyType::Int16: return loadAs<std::int16_t>(at);
      case PlyType::UInt16: return loadAs<std::uint16_t>(at);
      case PlyType::Int32: return loadAs<std::int32_t>(at);
      case PlyType::UInt32: return loadAs<std::uint32_t>(at);
      case PlyType::Float32: return loadAs<float>(at);
      case PlyType::Float64: return loadAs<double>(at);
      case PlyType::Unknown: return 0.0;
    }
    return 0.0;
  }

  // Binary 32-bit floats are copied bit for bit, so a written file reads back exactly.
  float value(const unsigned char* record, const std::vector<double>& row, bool ascii, float fallback) const {
    if (present && !ascii && type == PlyType::Float32) {
      float v;
      std::memcpy(&v, record + offset, sizeof v);
      return v;
    }
    return static_cast<float>(number(record, row, ascii, fallback));
  }
};

// Truncates instead of rounding, so 127.9 gives 127. Both range tests must come before the cast,
// because converting an out-of-range float to an integer is undefined.
std::uint8_t toByte(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

void putFloat(std::string& out, float v) {
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  out.append(bytes, 4);
}

// The property order here is the record layout that writeSplatPly fills by index: dc at 6, rest at
// 9, opacity at 54, scales at 55, rotation at 58. Change both together.
std::string plyHeaderText(std::uint64_t count, const std::string& comment) {
  std::string h = "ply\nformat binary_little_endian 1.0\n";
  if (!comment.empty()) h += "comment " + comment + "\n";
  h += "element vertex " + std::to_string(count) + "\n";
  for (const char* name : {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"})
    h += std::string("property float ") + name + "\n";
  for (int i = 0; i < 45; ++i) h += "property float f_rest_" + std::to_string(i) + "\n";
  h += "property float opacity\n";
  for (const char* name : {"scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
    h += std::string("property float ") + name + "\n";
  h += "end_header\n";
  return h;
}

// The writers index the arrays by count with no further checks, so this has to run before anything
// is read or any file is opened.
void requireConsistent(const SplatParams& params, const std::string& path) {
  if (!params.consistent())
    throw std::logic_error("splat arrays do not match the splat count for " + path);
}

}  // namespace

void writeThroughPartialFile(const std::string& path, const std::function<void(std::ostream&)>& body) {
  // A failed rename keeps the finished ".partial" beside the untouched target.
  replaceFile(path, body,
              {.suffix = ".partial",
               .openFailed = "Cannot write {path}",
               .writeFailed = "Writing {path} failed (disk full?)",
               .renameFailed = "Cannot replace {path}: {reason}"});
}

// Stores the raw values, so logits and log scales need no conversion on the way back. All 45 rest
// floats are written whatever shDegree says, so such a file reads back as degree 3.
void writeSplatPly(const std::string& path, const SplatParams& params, const std::string& comment) {
  requireConsistent(params, path);
  const std::size_t count = static_cast<std::size_t>(params.count);
  writeThroughPartialFile(path, [&](std::ostream& out) {
    const std::string header = plyHeaderText(count, comment);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // One buffer serves every block and is no larger than a small set needs. The last block may
    // fill it partly, which is why the write below uses n and not the buffer's size.
    std::vector<float> block(std::min(count, kBlockSplats) * kPlyFloats);
    // Testing the stream ends the loop early once a write has failed, for instance on a full disk.
    for (std::size_t first = 0; first < count && out; first += kBlockSplats) {
      const std::size_t n = std::min(kBlockSplats, count - first);
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = first + j;
        float* r = &block[j * kPlyFloats];
        std::copy_n(&params.means()[3 * i], 3, r);
        // SplatParams has no normals, but the layout reserves three floats for them.
        r[3] = r[4] = r[5] = 0.0f;
        std::copy_n(&params.shDc()[3 * i], 3, r + 6);
        // Coefficient-major in memory, channel-major in the file.
        const float* rest = &params.shRest()[45 * i];
        // For example, green (c = 1) of k = 2 is float 7 of the splat's rest values and goes to
        // r[26], which is f_rest_17.
        for (int c = 0; c < 3; ++c)
          for (int k = 0; k < 15; ++k) r[9 + 15 * c + k] = rest[3 * k + c];
        r[54] = params.opacity()[i];
        std::copy_n(&params.scales()[3 * i], 3, r + 55);
        std::copy_n(&params.quats()[4 * i], 4, r + 58);
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(n * kPlyFloats * sizeof(float)));
    }
  });
}

// Stores display-ready values: scales and opacity leave their log and logit forms, colour comes
// from the dc term alone, and the rest coefficients are dropped. A record is 12 bytes of position,
// 12 of scale, 4 of colour and opacity, and 4 of rotation.
void writeSplatFile(const std::string& path, const SplatParams& params) {
  requireConsistent(params, path);
  const std::size_t count = static_cast<std::size_t>(params.count);
  std::vector<float> importance(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float* s = &params.scales()[3 * i];
    // Opacity times the product of the three scales; the exponential of the summed logs gives that
    // product in one call. A logit of 0 with log scales of 0 gives 0.5 × 1 = 0.5.
    const float v = 1.0f / (1.0f + std::exp(-params.opacity()[i])) * std::exp(s[0] + s[1] + s[2]);
    // A NaN would break the sort's ordering; such splats go last.
    importance[i] = std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
  }
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  // Sorts indices, not splats, so the parameter arrays stay untouched. Being stable, it keeps
  // equally important splats in input order, and the same set gives the same file.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return importance[a] > importance[b]; });

  writeThroughPartialFile(path, [&](std::ostream& out) {
    std::string record;
    for (std::uint32_t i : order) {
      record.clear();
      for (int a = 0; a < 3; ++a) putFloat(record, params.means()[3 * i + a]);
      for (int a = 0; a < 3; ++a) putFloat(record, std::exp(params.scales()[3 * i + a]));
      // A dc of 0 is mid grey: (0 + 0.5) × 255 = 127.5, stored as 127. Colours outside 0..1 are
      // clamped by toByte.
      for (int c = 0; c < 3; ++c)
        record.push_back(static_cast<char>(toByte((params.shDc()[3 * i + c] * kShC0 + 0.5f) * 255.0f)));
      record.push_back(static_cast<char>(toByte(255.0f / (1.0f + std::exp(-params.opacity()[i])))));
      const float* q = &params.quats()[4 * i];
      // The floor keeps an all-zero quaternion from dividing by zero; its four bytes then become
      // 128.
      const float length = std::max(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1e-12f);
      // Maps -1..1 onto 0..256 and relies on toByte to clamp the top end: the identity (1, 0, 0,
      // 0) becomes 255, 128, 128, 128.
      for (int a = 0; a < 4; ++a) record.push_back(static_cast<char>(toByte(q[a] / length * 128.0f + 128.0f)));
      out.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
  });
}

// Reads the header only. The count is what the header claims and is not compared with the file
// size, as readSplatPly does. Both outputs keep their old values when the result is false.
bool readPlyHeader(const std::string& path, std::uint64_t& count, bool& isSplat) {
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) return false;
  const PlyHeader header = parsePlyHeader(in, path);
  count = header.vertexCount;
  bool scale = false, rot = false;
  for (const PlyProperty& p : header.properties) {
    scale = scale || p.name == "scale_0";
    rot = rot || p.name == "rot_0";
  }
  isSplat = scale && rot;
  return true;
}

SplatParams readSplatPly(const std::string& path) {
  const std::filesystem::path file = pathFromUtf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("Cannot open " + path);
  const PlyHeader header = parsePlyHeader(in, path);
  // Vertex data is read from the byte right after the header, so another element in front would be
  // taken for vertices.
  if (!header.vertexFirst) throw Error("PLY vertex element must come first: " + path);
  const bool ascii = header.format == "ascii";
  if (!ascii && header.format != "binary_little_endian")
    throw Error("Unsupported PLY format '" + header.format + "' in " + path);

  std::map<std::string, Field> fields;
  for (std::size_t i = 0; i < header.properties.size(); ++i) {
    const PlyProperty& p = header.properties[i];
    // A binary record with a property of unknown size has no layout to read.
    if (!ascii && p.size == 0) throw Error("Unsupported PLY property type '" + p.type + "' in " + path);
    // The index i becomes the ASCII column. If a header repeats a name, the last property with it
    // wins.
    fields[p.name] = Field{true, plyTypeOf(p.type), p.offset, i};
  }
  auto field = [&fields](const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? Field{} : found->second;
  };
  if (!fields.count("x") || !fields.count("y") || !fields.count("z"))
    throw Error(path + " has no vertex positions");
  // Without all three of these the file is read as plain points, and its colour comes from red,
  // green and blue.
  const bool splat = fields.count("scale_0") && fields.count("rot_0") && fields.count("opacity");
  // Counts f_rest_0, f_rest_1 and so on up to the first gap. A full degree d has (d + 1)² - 1
  // coefficients a channel, so 24 properties give 8 a channel and degree 2.
  std::size_t restCount = 0;
  while (fields.count("f_rest_" + std::to_string(restCount))) ++restCount;
  const std::size_t perChannel = restCount / 3;
  SplatParams params;
  params.shDegree = perChannel >= 15 ? 3 : perChannel >= 8 ? 2 : perChannel >= 3 ? 1 : 0;

  // A header may claim more vertices than the file holds: bound the count by the bytes left
  // (at least one byte a value plus a separator in ASCII) before sizing any array.
  const std::streampos dataStart = in.tellg();
  // If the size cannot be read, the bytes left count as 0 and any file claiming vertices is
  // refused as truncated.
  std::error_code sizeError;
  const std::uintmax_t fileSize = std::filesystem::file_size(file, sizeError);
  const std::uint64_t remaining =
      sizeError || dataStart < 0 ? 0 : fileSize - std::min<std::uintmax_t>(fileSize, static_cast<std::uintmax_t>(dataStart));
  // The + 1 allows for a last value with no separator after it: "1 2 3" is 5 bytes, and (5 + 1) /
  // (2 × 3) = 1 vertex. The position check above guarantees at least three properties, so the
  // divisor is not 0.
  const std::uint64_t fitting =
      ascii ? (remaining + 1) / (2 * static_cast<std::uint64_t>(header.properties.size()))
            : remaining / std::max<std::uint64_t>(header.stride, 1);
  if (header.vertexCount > fitting) throw Error("Truncated PLY: " + path);
  const std::size_t count = static_cast<std::size_t>(header.vertexCount);
  // New values start at 0, which the loop relies on for rest coefficients the file lacks and for
  // most of a plain point's fields.
  params.resize(static_cast<std::int64_t>(count));

  const Field x = field("x"), y = field("y"), z = field("z");
  const Field dc[3] = {field("f_dc_0"), field("f_dc_1"), field("f_dc_2")};
  const Field opacity = field("opacity");
  const Field scale[3] = {field("scale_0"), field("scale_1"), field("scale_2")};
  const Field rot[4] = {field("rot_0"), field("rot_1"), field("rot_2"), field("rot_3")};
  const Field colour[3] = {field("red"), field("green"), field("blue")};
  const std::size_t restTaken = std::min<std::size_t>(perChannel, 15);
  std::vector<Field> rest(3 * restTaken);
  // Channels in the file are perChannel apart, even when only 15 of them are taken. With 24 rest
  // properties, green starts at f_rest_8. Looking the fields up here spares a map search per
  // vertex.
  for (int c = 0; c < 3; ++c)
    for (std::size_t k = 0; k < restTaken; ++k) rest[c * restTaken + k] = field("f_rest_" + std::to_string(c * perChannel + k));
  const float pointScale = std::log(0.01f);

  const std::size_t stride = static_cast<std::size_t>(header.stride);
  // Blocks hold about 4 MiB: a 248-byte record gives 16912 vertices. The minimum of 1 covers a
  // record larger than that.
  const std::size_t blockVertices = std::max<std::size_t>(1, (1u << 22) / std::max<std::size_t>(stride, 1));
  std::vector<unsigned char> block;
  std::vector<double> row(ascii ? header.properties.size() : 0);
  const unsigned char* record = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (ascii) {
      // ASCII values are known only by position, so each row is read in full, including columns
      // nobody asks for.
      for (double& v : row)
        if (!(in >> v)) throw Error("Truncated PLY: " + path);
    } else {
      const std::size_t inBlock = i % blockVertices;
      if (inBlock == 0) {
        // Asks for no more than the vertices left, so elements stored after them are not touched
        // and a short read means missing vertices.
        const std::size_t n = std::min(blockVertices, count - i);
        block.resize(n * stride);
        if (!in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())))
          throw Error("Truncated PLY: " + path);
      }
      record = block.data() + inBlock * stride;
    }
    auto value = [&](const Field& f, float fallback) { return f.value(record, row, ascii, fallback); };
    params.means()[3 * i] = value(x, 0);
    params.means()[3 * i + 1] = value(y, 0);
    params.means()[3 * i + 2] = value(z, 0);
    if (splat) {
      for (int c = 0; c < 3; ++c) params.shDc()[3 * i + c] = value(dc[c], 0);
      for (int c = 0; c < 3; ++c)
        for (std::size_t k = 0; k < restTaken; ++k) params.shRest()[45 * i + 3 * k + c] = value(rest[c * restTaken + k], 0);
      params.opacity()[i] = value(opacity, 0);
      // Scales are logs, so a missing axis becomes exp(-5), about 0.0067. The rotation fallbacks
      // below add up to the identity, with w = 1.
      for (int a = 0; a < 3; ++a) params.scales()[3 * i + a] = value(scale[a], -5);
      params.quats()[4 * i] = value(rot[0], 1);
      for (int a = 1; a < 4; ++a) params.quats()[4 * i + a] = value(rot[a], 0);
    } else {
      for (int c = 0; c < 3; ++c) {
        // The inverse of the colour step in writeSplatFile: 255 becomes 0.5 / 0.2820948, about
        // 1.772. Points without colour get a light grey of 200.
        const double v = colour[c].number(record, row, ascii, 200.0);
        params.shDc()[3 * i + c] = static_cast<float>((v / 255.0 - 0.5) / kShC0Wide);
      }
      // A logit, so the opacity is about 0.98.
      params.opacity()[i] = 4.0f;
      for (int a = 0; a < 3; ++a) params.scales()[3 * i + a] = pointScale;
      params.quats()[4 * i] = 1.0f;
    }
  }
  return params;
}

// 51 words are the three leading ones and 48 numbers; one more or less rejects the line.
std::optional<std::vector<float>> parseSkyComment(const std::string& line) {
  const std::vector<std::string> words = splitWords(line);
  if (words.size() != 51 || words[0] != "comment" || words[1] != "sky" || words[2] != "sh3") return std::nullopt;
  std::vector<float> values;
  values.reserve(48);
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::string& w = words[i];
    float v = 0;
    const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), v);
    // from_chars stops at the first character it cannot use, so "1.5x" is caught by the end test.
    // It also accepts "inf" and "nan", hence the finite test.
    if (error != std::errc() || end != w.data() + w.size() || !std::isfinite(v)) return std::nullopt;
    values.push_back(v);
  }
  return values;
}

std::optional<std::vector<float>> plyComment(const std::string& path) {
  std::ifstream in;
  try {
    // A path that cannot be converted is treated like a file that will not open: there is no
    // comment to give.
    in.open(pathFromUtf8(path), std::ios::binary);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!in) return std::nullopt;
  return findHeaderLine(in, parseSkyComment);
}

std::string skyComment(const std::vector<float>& coefficients) {
  std::string text = "sky sh3";
  char number[32];
  for (float v : coefficients) {
    // Seven significant digits with sign, exponent and leading space stay well below 32
    // characters.
    std::snprintf(number, sizeof number, " %.7g", static_cast<double>(v));
    text += number;
  }
  return text;
}

}  // namespace vesk::gs
