/*
 * Records a colour look (a 3×3 matrix and an offset) as a PLY header comment or as JSON, reads it
 * back, and rewrites the colours of splat files from one look to another. Both bakes refuse an old
 * look that cannot be inverted, then fold undoing it and applying the new one into a single delta
 * that transform applies to each splat. The PLY bake streams blocks while its input is open; the
 * .splat bake holds the whole file in memory. Reading a look falls back to the identity or to
 * nothing, whereas a failed bake throws.
 */
#include "files/look_files.h"

#include "platform/error.h"
#include "core/file_replace.h"
#include "core/text.h"
#include "files/ply_header.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <vector>

namespace vesk::gs {
namespace {

// Vertex blocks are read straight into floats and written back without swapping bytes, which is
// right only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "splat files are little-endian");

namespace fs = std::filesystem;

// Bounds what bakeLookIntoPly keeps of a header: with more than 4000 lines before end_header the
// file is refused as having no PLY header.
constexpr std::size_t kMaxHeaderLines = 4000;
constexpr std::size_t kBlockVertices = 65536;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool parseFloat(const std::string& word, float& value) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

// Six significant digits, so a look read back from a PLY comment can differ slightly from the one
// in memory: 0.12345678 becomes 0.123457.
std::string number(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
  return text;
}

// M·c + o in 32-bit float, as every bake computes it.
std::array<float, 3> transform(const SceneLook& look, float r, float g, float b, bool withOffset) {
  std::array<float, 3> out;
  for (int i = 0; i < 3; ++i) {
    out[i] = look.m[3 * i] * r + look.m[3 * i + 1] * g + look.m[3 * i + 2] * b;
    if (withOffset) out[i] += look.o[i];
  }
  return out;
}

// Writes the target through target + ".look": the target changes only once the whole new file
// exists.
void writeThroughLookFile(const std::string& target, const std::function<void(std::ostream&)>& body) {
  replaceFile(target, body,
              {.suffix = ".look",
               .keepFailedWrite = true,
               .openFailed = "Could not write {temporary}",
               .writeFailed = "Could not write {temporary} (disk full?)"});
}

std::ifstream openForReading(const std::string& path) {
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) throw Error("Could not open " + fileNameOf(path));
  return in;
}

}  // namespace

std::string lookComments(const SceneLook& look) {
  const auto& m = look.m;
  // The short form needs all six off-diagonal entries to be exactly zero, so it never drops one.
  // The identity gives "look gain 1 1 1 offset 0 0 0".
  const bool diagonal = m[1] == 0 && m[2] == 0 && m[3] == 0 && m[5] == 0 && m[6] == 0 && m[7] == 0;
  std::string text;
  if (diagonal) {
    text = "look gain " + number(m[0]) + " " + number(m[4]) + " " + number(m[8]);
  } else {
    text = "look matrix";
    for (float v : m) text += " " + number(v);
  }
  text += " offset " + number(look.o[0]) + " " + number(look.o[1]) + " " + number(look.o[2]);
  return text;
}

std::optional<SceneLook> parseLookComments(const std::string& line) {
  const std::vector<std::string> words = splitWords(line);
  if (words.size() < 3 || words[0] != "comment" || words[1] != "look") return std::nullopt;
  std::vector<float> values;
  // Appends words first to last, both included, so a second call carries on after the first: the
  // offset starts at index 3 after three gains and at index 9 after nine matrix entries.
  auto take = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last; ++i) {
      float v = 0;
      if (!parseFloat(words[i], v)) return false;
      values.push_back(v);
    }
    return true;
  };
  SceneLook look;
  if (words.size() == 10 && words[2] == "gain" && words[6] == "offset") {
    if (!take(3, 5) || !take(7, 9)) return std::nullopt;
    look.m = {values[0], 0, 0, 0, values[1], 0, 0, 0, values[2]};
    look.o = {values[3], values[4], values[5]};
    return look;
  }
  if (words.size() == 16 && words[2] == "matrix" && words[12] == "offset") {
    if (!take(3, 11) || !take(13, 15)) return std::nullopt;
    std::copy_n(values.begin(), 9, look.m.begin());
    look.o = {values[9], values[10], values[11]};
    return look;
  }
  return std::nullopt;
}

SceneLook readPlyLook(const std::string& path) {
  // A read that throws ends like a header without a look, so callers cannot tell the two apart.
  try {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (std::optional<SceneLook> look = findHeaderLine(in, parseLookComments)) return *look;
  } catch (const std::exception&) {
  }
  return SceneLook{};
}

void requireInvertible(const SceneLook& look, const std::string& path) {
  if (!SceneLook::isInvertible(look))
    throw Error(fileNameOf(path) +
                " was written with Saturation at -100, in black and white, so its colour cannot be brought back. "
                "Train again \xE2\x80\x94 or continue from the checkpoint \xE2\x80\x94 to write it in colour.");
}

void bakeLookIntoPly(const std::string& path, const SceneLook& oldLook, const SceneLook& newLook,
                     const std::string& outputPath) {
  const std::string name = fileNameOf(path);
  requireInvertible(oldLook, path);
  // One combined transform means each colour is multiplied once. For an old gain of 2 and a new
  // gain of 3, the delta is a gain of 1.5. The check above must come first, since the inverse
  // needs a look that can be undone.
  const SceneLook delta = SceneLook::compose(SceneLook::inverse(oldLook), newLook);

  std::ifstream in = openForReading(path);
  std::vector<std::string> lines;
  std::string line;
  bool ended = false;
  // Stops right after the end_header line, leaving the stream at the first byte of vertex data;
  // dataStart and the block reads below depend on that position.
  while (readPlyLine(in, line)) {
    if (line == "end_header") {
      ended = true;
      break;
    }
    if (lines.size() == kMaxHeaderLines) break;
    lines.push_back(line);
  }
  if (!ended) throw Error(name + " has no PLY header");

  bool binary = false;
  std::uint64_t vertices = 0;
  std::vector<std::string> properties;
  for (const std::string& l : lines) {
    if (startsWith(l, "format binary_little_endian")) binary = true;
    if (startsWith(l, "element vertex ")) {
      const std::string digits = l.substr(15);
      std::uint64_t n = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      vertices = error == std::errc() ? n : 0;
      (void)end;
    }
    // A record is handled as a plain array of floats, so other types and lists are refused. A
    // name's position in properties is then also its index within the record.
    if (startsWith(l, "property ")) {
      const std::vector<std::string> words = splitWords(l);
      if (words.size() < 3 || words[1] != "float") throw Error(name + " has a property that is not a float: " + l);
      properties.push_back(words[2]);
    }
  }
  auto find = [&](const std::string& property) -> std::ptrdiff_t {
    const auto at = std::find(properties.begin(), properties.end(), property);
    return at == properties.end() ? -1 : at - properties.begin();
  };
  const std::ptrdiff_t dc[3] = {find("f_dc_0"), find("f_dc_1"), find("f_dc_2")};
  if (!binary || dc[0] < 0 || dc[1] < 0 || dc[2] < 0) throw Error(name + " has no base colours to change");
  // Gathered in numeric order, whatever the header's order. The values are grouped by channel:
  // with all 45, restCount is 15, and coefficient j is at rest[j] for red, rest[j + 15] for green
  // and rest[j + 30] for blue.
  std::vector<std::size_t> rest;
  for (int i = 0; i < 45; ++i)
    if (const std::ptrdiff_t at = find("f_rest_" + std::to_string(i)); at >= 0) rest.push_back(static_cast<std::size_t>(at));
  const std::size_t restCount = rest.size() / 3;

  // Old look lines are dropped because readPlyLook takes the first one it finds, which would hide
  // the new look.
  std::vector<std::string> header;
  for (const std::string& l : lines)
    if (!parseLookComments(l) && !startsWith(l, "comment style ")) header.push_back(l);
  const auto vertexLine =
      std::find_if(header.begin(), header.end(), [](const std::string& l) { return startsWith(l, "element vertex"); });
  if (vertexLine == header.end()) throw Error(name + " does not say how many splats it holds");
  // The identity needs no line, as readPlyLook returns it when there is none. The insertion
  // invalidates vertexLine, so it must not be used afterwards.
  if (!SceneLook::isIdentity(newLook)) header.insert(vertexLine, "comment " + lookComments(newLook));

  // The declared count must fit in what is left of the file before a block is sized from it.
  const std::size_t stride = properties.size();
  const std::uint64_t dataStart = static_cast<std::uint64_t>(in.tellg());
  std::error_code sizeError;
  const std::uint64_t fileSize = fs::file_size(pathFromUtf8(path), sizeError);
  const std::uint64_t recordBytes = stride * sizeof(float);
  // Dividing the remaining bytes avoids a product that could wrap around for a huge count.
  // recordBytes is not zero, since three base colours were found. With 248-byte records and 1000
  // bytes left, 4 splats pass and 5 throw.
  if (sizeError || fileSize < dataStart || vertices > (fileSize - dataStart) / recordBytes)
    throw Error(name + " ends part way through a splat");

  const std::string target = outputPath.empty() ? path : outputPath;
  // The input is read while the new file is being written, so the original must stay intact until
  // the body is done, also when baking in place.
  writeThroughLookFile(target, [&](std::ostream& out) {
    for (const std::string& l : header) out << l << '\n';
    out << "end_header\n";
    std::vector<float> block(static_cast<std::size_t>(std::min<std::uint64_t>(vertices, kBlockVertices)) * stride);
    for (std::uint64_t first = 0; first < vertices; first += kBlockVertices) {
      // The last block may be shorter: 150000 splats go as 65536, 65536 and 18928.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockVertices, vertices - first));
      const std::streamsize bytes = static_cast<std::streamsize>(n * recordBytes);
      if (!in.read(reinterpret_cast<char*>(block.data()), bytes)) throw Error(name + " ends part way through a splat");
      for (std::size_t v = 0; v < n; ++v) {
        float* record = &block[v * stride];
        float colour[3];
        // The base coefficient is relative to mid-grey, so it is turned into a colour, graded and
        // turned back. A coefficient of 0 is colour 0.5; a gain of 2 makes that 1, stored as 0.5 /
        // kShC0.
        for (int c = 0; c < 3; ++c) colour[c] = record[dc[c]] * kShC0 + 0.5f;
        const std::array<float, 3> graded = transform(delta, colour[0], colour[1], colour[2], true);
        for (int c = 0; c < 3; ++c) record[dc[c]] = (graded[c] - 0.5f) / kShC0;
        // These coefficients vary the colour with direction around the base, so only the matrix
        // applies. The offset is constant and already went into the base colour.
        for (std::size_t j = 0; j < restCount; ++j) {
          float& r = record[rest[j]];
          float& g = record[rest[j + restCount]];
          float& b = record[rest[j + 2 * restCount]];
          const std::array<float, 3> t = transform(delta, r, g, b, false);
          r = t[0];
          g = t[1];
          b = t[2];
        }
      }
      out.write(reinterpret_cast<const char*>(block.data()), bytes);
    }
    // In place, input and target are the same file, and Windows normally refuses to replace a file
    // that is still open.
    in.close();
  });
}

void bakeLookIntoSplat(const std::string& path, const SceneLook& oldLook, const SceneLook& newLook,
                       const std::string& outputPath) {
  const std::string name = fileNameOf(path);
  requireInvertible(oldLook, path);
  const SceneLook delta = SceneLook::compose(SceneLook::inverse(oldLook), newLook);

  std::vector<unsigned char> bytes;
  {
    std::ifstream in = openForReading(path);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Records are 32 bytes, with red, green and blue at bytes 24 to 26. The size is the only thing
  // checked; an empty file passes and is written back empty.
  if (bytes.size() % 32 != 0) throw Error(name + " is not a .splat file");
  for (std::size_t at = 0; at < bytes.size(); at += 32) {
    unsigned char* rgb = &bytes[at + 24];
    const std::array<float, 3> graded =
        transform(delta, rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f, true);
    for (int c = 0; c < 3; ++c) {
      // Results beyond the byte range are cut off for good: 200 under a gain of 1.5 gives 300,
      // stored as 255, and undoing that gain later gives 170.
      const float value = std::clamp(graded[c] * 255.0f, 0.0f, 255.0f);  // a NaN stays and rounds below
      rgb[c] = static_cast<unsigned char>(std::isnan(value) ? 0.0f : std::round(value));
    }
  }
  writeThroughLookFile(outputPath.empty() ? path : outputPath, [&](std::ostream& out) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  });
}

}  // namespace vesk::gs

namespace vesk {
namespace {

// An array of exactly three numbers, integer or floating.
bool threeNumbers(const nlohmann::json& value, std::array<float, 3>& out) {
  if (!value.is_array() || value.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // Failing here can leave out partly filled: [1, 2, "x"] has already stored 1 and 2. Callers
    // must discard or reset it, as lookFromJson does for the offset.
    if (!value[i].is_number()) return false;
    out[i] = value[i].get<float>();
  }
  return true;
}

nlohmann::json threeValues(float a, float b, float c) {
  return nlohmann::json::array({static_cast<double>(a), static_cast<double>(b), static_cast<double>(c)});
}

std::optional<nlohmann::json> parseFile(const std::string& path) {
  try {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (!in) return std::nullopt;
    return nlohmann::json::parse(in);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

nlohmann::json lookToJson(const gs::SceneLook& look) {
  const auto& m = look.m;
  nlohmann::json value = nlohmann::json::object();
  value["red"] = threeValues(m[0], m[1], m[2]);
  value["green"] = threeValues(m[3], m[4], m[5]);
  value["blue"] = threeValues(m[6], m[7], m[8]);
  value["offset"] = threeValues(look.o[0], look.o[1], look.o[2]);
  return value;
}

std::optional<gs::SceneLook> lookFromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  gs::SceneLook look;
  // The offset is optional: a malformed one is reset to zero and the look still accepted, whereas
  // a bad gain or colour row below rejects the whole look.
  if (const auto offset = value.find("offset"); offset != value.end())
    if (!threeNumbers(*offset, look.o)) look.o = {0, 0, 0};
  // When a gain is present the colour rows are not read, even if the gain is malformed.
  if (const auto gain = value.find("gain"); gain != value.end()) {
    std::array<float, 3> g;
    if (!threeNumbers(*gain, g)) return std::nullopt;
    look.m = {g[0], 0, 0, 0, g[1], 0, 0, 0, g[2]};
    return look;
  }
  const char* rows[3] = {"red", "green", "blue"};
  for (int r = 0; r < 3; ++r) {
    const auto row = value.find(rows[r]);
    std::array<float, 3> values;
    if (row == value.end() || !threeNumbers(*row, values)) return std::nullopt;
    std::copy(values.begin(), values.end(), look.m.begin() + 3 * r);
  }
  return look;
}

gs::SceneLook readLookJson(const std::string& path) {
  const std::optional<nlohmann::json> value = parseFile(path);
  if (!value) return gs::SceneLook{};
  return lookFromJson(*value).value_or(gs::SceneLook{});
}

std::map<std::string, gs::SceneLook> readLooks(const std::string& path) {
  std::map<std::string, gs::SceneLook> looks;
  const std::optional<nlohmann::json> value = parseFile(path);
  if (!value) return looks;
  if (value->is_object()) {
    // Members that are not looks are skipped. A file holding one bare look therefore gives an
    // empty map, because its own members are arrays.
    for (const auto& [name, item] : value->items())
      if (std::optional<gs::SceneLook> look = lookFromJson(item)) looks[name] = *look;
  } else if (value->is_array()) {
    // Indices count skipped elements too: [look, null, look] gives the names "0" and "2".
    for (std::size_t i = 0; i < value->size(); ++i)
      if (std::optional<gs::SceneLook> look = lookFromJson((*value)[i])) looks[std::to_string(i)] = *look;
  } else if (!value->is_null()) {
    if (std::optional<gs::SceneLook> look = lookFromJson(*value)) looks[""] = *look;
  }
  return looks;
}

void writeLookJson(const std::string& path, const gs::SceneLook& look) {
  writeFileAtomically(path, lookToJson(look).dump());
}

void writeLooks(const std::string& path, const std::map<std::string, gs::SceneLook>& looks) {
  // Starting from an object makes an empty map come out as {} rather than null.
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [name, look] : looks) value[name] = lookToJson(look);
  // The names are the training images', which an imported model may give in any bytes.
  writeFileAtomically(path, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void writeFileAtomically(const std::string& path, const std::string& text) {
  replaceFile(path, text,
              {.suffix = ".part", .makeFolder = true, .keepFailedWrite = true, .writeFailed = "Could not write {path}"});
}

}  // namespace vesk
