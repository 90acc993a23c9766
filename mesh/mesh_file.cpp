/*
 * Turns a .glb or .obj file into the flat arrays of a MeshFile. readMeshFile picks the reader by
 * extension. The GLB path loads the whole file, checks its container header, parses the JSON chunk
 * and then copies arrays out of the BIN chunk through GlbReader; the OBJ path works line by line
 * and keeps only positions and faces. Both fall back on meshFileNormals when they have no fitting
 * normals. Ranges claimed by a GLB are checked with saturating sums before the bytes are read, and
 * a picture that cannot be decoded only leaves the mesh without texture.
 */
#include "mesh/mesh_file.h"

#include "files/gltf_fields.h"
#include "files/image_guard.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace vesk {
namespace {

// Compared with words that u32At puts together low byte first, so the file's bytes 67 6C 54 46
// match this value.
constexpr std::uint32_t kMagic = 0x46546C67;
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;
constexpr std::uint32_t kBinChunk = 0x004E4942;
// Larger pictures are still decoded, then shrunk to this side.
constexpr int kLargestShownSide = 4096;
// Refused before decoding: a header may claim any size, and the decode would allocate it.
constexpr int kLargestTextureSide = 16384;
// Tighter than the side limit alone: 16384 × 8192 is exactly 2^27 and passes, while 16384 × 16384
// has sides within range but is refused here.
constexpr std::uint64_t kLargestTexturePixels = 1ull << 27;

std::string fileName(const std::string& path) { return fileNameOf(path); }

// Does no range check: the caller must know that at + 3 lies inside bytes.
std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
  return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
         std::uint32_t(bytes[at + 3]) << 24;
}

// a + b·c, saturating: a value past 64 bits counts as past the end.
std::uint64_t end(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division, because b * c itself could wrap round to a small number and pass a later
  // range check. For example end(10, 3, 4) is 22, and a count of 2^63 times 3 gives kMax.
  if (c != 0 && b > kMax / c) return kMax;
  const std::uint64_t bc = b * c;
  return a > kMax - bc ? kMax : a + bc;
}

// Each early return leaves width and height at 0, which means no texture, so a bad picture does
// not stop the mesh from opening.
void decodeTexture(MeshFile& mesh, const std::uint8_t* data, std::uint64_t length) {
  // decodeImage takes the length as an int, so a longer block must be turned away before the cast.
  if (length == 0 || length > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return;
  if (gs::imageRefusal(data, static_cast<std::size_t>(length))) return;
  int w = 0, h = 0;
  if (!gs::pictureSize(data, static_cast<std::size_t>(length), w, h)) return;
  if (w <= 0 || h <= 0 || w > kLargestTextureSide || h > kLargestTextureSide ||
      std::uint64_t(w) * std::uint64_t(h) > kLargestTexturePixels)
    return;
  std::optional<gs::RGB8Image> image = gs::decodeImage(data, static_cast<int>(length));
  if (!image || image->width <= 0 || image->height <= 0) return;
  const int longest = std::max(image->width, image->height);
  if (longest > kLargestShownSide) {
    // The product is taken in 64 bits. A picture of 8192 × 2048 becomes 4096 × 1024; one of 16384
    // × 1 would get height 0 without the lower bound of 1.
    const int nw = std::max(1, static_cast<int>(static_cast<std::int64_t>(image->width) * kLargestShownSide / longest));
    const int nh = std::max(1, static_cast<int>(static_cast<std::int64_t>(image->height) * kLargestShownSide / longest));
    *image = gs::resizeImage(*image, nw, nh);
  }
  const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
  // Three bytes a pixel are widened to one word with the top byte at 255, so pure red (255, 0, 0)
  // becomes 0xFF0000FF.
  mesh.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    mesh.pixels[i] = std::uint32_t(image->pixels[3 * i]) | std::uint32_t(image->pixels[3 * i + 1]) << 8 |
                     std::uint32_t(image->pixels[3 * i + 2]) << 16 | 0xFF000000u;
  mesh.width = image->width;
  mesh.height = image->height;
}

// Regroups x, y, z runs by a plain copy, which relies on std::array<float, 3> having no padding.
// Leftover floats past the last full triple are dropped, and an empty input skips memcpy because
// data() may then be null.
std::vector<std::array<float, 3>> triples(const std::vector<float>& flat) {
  std::vector<std::array<float, 3>> result(flat.size() / 3);
  if (!result.empty()) std::memcpy(result.data(), flat.data(), result.size() * sizeof(result[0]));
  return result;
}

}  // namespace

std::vector<std::uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) throw std::runtime_error("Could not open " + fileName(path));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Could not open " + fileName(path));
  return bytes;
}

// The offset returned counts from binStart, not from the start of the file. An index past the list
// throws a JSON exception, which readGlbMesh turns into its own message.
std::pair<std::uint64_t, std::uint64_t> GlbReader::bufferView(std::uint64_t index) const {
  const nlohmann::json& view = document.at("bufferViews").at(index);
  const std::uint64_t offset = gltfWholeNumberOr0(view, "byteOffset", name);
  const std::uint64_t length = gltfWholeNumberOr0(view, "byteLength", name);
  if (binLength < end(offset, length)) throw std::runtime_error(name + " is cut short");
  return {offset, length};
}

// Reads count × components floats that lie one after another. For 100 positions of 3 components
// that is 300 floats, or 1200 bytes.
std::vector<float> GlbReader::floatAccessor(std::uint64_t index, int components) const {
  const nlohmann::json& accessor = document.at("accessors").at(index);
  if (gltfWholeNumberOr0(accessor, "componentType", name) != 5126) throw std::runtime_error(name + " has an attribute that is not float");
  const auto [viewOffset, viewLength] = bufferView(gltfRequiredWholeNumber(accessor, "bufferView", name));
  const std::uint64_t byteOffset = gltfWholeNumberOr0(accessor, "byteOffset", name);
  const std::uint64_t n = end(0, gltfRequiredWholeNumber(accessor, "count", name), static_cast<std::uint64_t>(components));
  // Comes before the allocation, so a count larger than the chunk can hold is refused instead of
  // reserving memory for it. A saturated n stays saturated here and fails too.
  if (binLength < end(end(byteOffset, viewOffset), n, 4)) throw std::runtime_error(name + " is cut short");
  std::vector<float> values(n);
  // Copied bytewise since the offset in the file need not be aligned for float.
  if (n) std::memcpy(values.data(), bytes.data() + binStart + viewOffset + byteOffset, n * 4);
  return values;
}

namespace {

nlohmann::json parseDocument(const std::vector<std::uint8_t>& bytes, std::uint64_t jsonLength, const std::string& name) {
  try {
    // The JSON text starts at byte 20, after the 12-byte file header and the chunk's own length
    // and type. The caller has already checked that jsonLength bytes follow.
    return nlohmann::json::parse(bytes.begin() + 20, bytes.begin() + 20 + static_cast<std::ptrdiff_t>(jsonLength));
  } catch (const nlohmann::json::out_of_range&) {  // a number past a double, such as 1e999
    throw std::runtime_error(name + "'s glTF document holds a number too large to read");
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(name + "'s glTF document is not valid JSON");
  }
}

// Takes the first primitive of the first mesh only. Positions come first because indices, normals
// and texture coordinates are all checked against their number.
MeshFile readGlbDocument(const nlohmann::json& document, const std::vector<std::uint8_t>& bytes,
                         std::uint64_t jsonLength, const std::string& name) {
  // The BIN chunk's header follows the JSON text. With a jsonLength of 1000 its length is at byte
  // 1020, its type at 1024 and its data at 1028.
  const GlbReader reader{document, bytes, 28 + jsonLength, u32At(bytes, 20 + jsonLength), name};
  // The reader's methods compare with binLength only, so this check is what makes a range inside
  // the chunk also a range inside bytes.
  if (bytes.size() < end(reader.binStart, reader.binLength)) throw std::runtime_error(name + " is cut short");

  const nlohmann::json& primitive = document.at("meshes").at(0).at("primitives").at(0);
  const nlohmann::json& attributes = primitive.at("attributes");
  MeshFile mesh;
  mesh.positions = triples(reader.floatAccessor(gltfRequiredWholeNumber(attributes, "POSITION", name), 3));

  const nlohmann::json& indexAccessor = document.at("accessors").at(gltfRequiredWholeNumber(primitive, "indices", name));
  const auto [viewOffset, viewLength] = reader.bufferView(gltfRequiredWholeNumber(indexAccessor, "bufferView", name));
  const std::uint64_t byteOffset = gltfWholeNumberOr0(indexAccessor, "byteOffset", name);
  const std::uint64_t count = gltfRequiredWholeNumber(indexAccessor, "count", name);
  const std::uint64_t type = gltfWholeNumberOr0(indexAccessor, "componentType", name);
  // Indices are read as four bytes for 5125 and two for 5123; another type gets size 0 and is
  // refused below.
  const std::uint64_t size = type == 5125 ? 4 : type == 5123 ? 2 : 0;
  if (size == 0 || reader.binLength < end(end(byteOffset, viewOffset), count, size))
    throw std::runtime_error(name + " has unreadable indices");
  mesh.indices.resize(count);
  const std::uint8_t* at = bytes.data() + reader.binStart + viewOffset + byteOffset;
  for (std::uint64_t i = 0; i < count; ++i, at += size)
    mesh.indices[i] = size == 4 ? std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
                                      std::uint32_t(at[3]) << 24
                                : std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8;
  // The viewer draws straight from these: an index past the vertices would read outside them.
  mesh.indices.resize(mesh.indices.size() / 3 * 3);
  // Runs after the cut to whole triangles: of 7 indices, 6 remain and the seventh is not looked
  // at.
  for (std::uint32_t index : mesh.indices)
    if (index >= mesh.positions.size()) throw std::runtime_error(name + " has unreadable indices");

  if (attributes.contains("NORMAL"))
    mesh.normals = triples(reader.floatAccessor(gltfWholeNumber(attributes["NORMAL"], "NORMAL", name), 3));
  // Covers both a file without normals and one whose normals differ in number from its positions.
  if (mesh.normals.size() != mesh.positions.size()) mesh.normals = meshFileNormals(mesh.positions, mesh.indices);
  if (attributes.contains("TEXCOORD_0")) {
    mesh.uvs = reader.floatAccessor(gltfWholeNumber(attributes["TEXCOORD_0"], "TEXCOORD_0", name), 2);
    if (mesh.uvs.size() != 2 * mesh.positions.size()) mesh.uvs.clear();  // one pair a vertex or none
  }

  const auto images = document.find("images");
  // Only the first image counts, and only when it is stored in the file; an image named by other
  // means leaves the mesh untextured.
  if (images != document.end() && images->is_array() && !images->empty() && (*images)[0].contains("bufferView")) {
    const auto [offset, length] = reader.bufferView(gltfWholeNumber((*images)[0]["bufferView"], "bufferView", name));
    decodeTexture(mesh, bytes.data() + reader.binStart + offset, length);
  }
  return mesh;
}

}  // namespace

MeshFile readGlbMesh(const std::string& path) {
  const std::string name = fileName(path);
  const std::vector<std::uint8_t> bytes = readFileBytes(path);
  // The size test must stay first, as the words at 0 and 16 are read without further checks.
  if (bytes.size() < 20 || u32At(bytes, 0) != kMagic || u32At(bytes, 16) != kJsonChunk)
    throw std::runtime_error(name + " is not a binary glTF file");
  // Held in 64 bits so that adding 28 cannot wrap, however large the 32-bit length in the file is.
  const std::uint64_t jsonLength = u32At(bytes, 12);
  if (bytes.size() < jsonLength + 28 || u32At(bytes, 24 + jsonLength) != kBinChunk)
    throw std::runtime_error(name + " has no binary chunk");
  const nlohmann::json document = parseDocument(bytes, jsonLength, name);
  // Catches only the JSON library's exceptions. The std::runtime_error messages thrown while
  // reading are not of that type and pass through unchanged.
  try {
    return readGlbDocument(document, bytes, jsonLength, name);
  } catch (const nlohmann::json::exception&) {  // a member missing, out of its list or of another type
    throw std::runtime_error(name + "'s glTF document holds no mesh the viewer can read");
  }
}

// Reads in a single pass, so a face can use only vertices listed above it. Lines other than "v "
// and "f " are ignored, including the file's own normals and texture coordinates.
MeshFile readObjMesh(const std::string& path) {
  const std::string name = fileName(path);
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) throw std::runtime_error("Could not open " + name);
  MeshFile mesh;
  std::string line;
  std::vector<std::int64_t> corners;
  while (std::getline(in, line)) {
    // getline removes only the line feed, so files with CRLF endings still carry the carriage
    // return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Also guarantees that line[1] exists for the tests below.
    if (line.size() <= 1) continue;
    if (line[0] == 'v' && line[1] == ' ') {
      std::array<float, 3> p{};
      const char* c = line.c_str() + 2;
      bool read = true;
      for (float& value : p) {
        char* stop = nullptr;
        value = std::strtof(c, &stop);
        // strtof leaves stop at its start when it finds no number; a vertex with fewer than three
        // is not stored.
        if (stop == c) {
          read = false;
          break;
        }
        c = stop;
      }
      if (read) mesh.positions.push_back(p);
    } else if (line[0] == 'f' && line[1] == ' ') {
      corners.clear();
      const std::int64_t known = static_cast<std::int64_t>(mesh.positions.size());
      bool valid = true;
      std::size_t i = 2;
      while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::string token = line.substr(start, i - start);
        std::size_t k = 0;
        bool negative = false;
        // Only the leading number of a token is used: "7/2/5" gives 7, as the digit loop ends at
        // the slash. The cap of 2^40 inside that loop keeps a long run of digits from overflowing,
        // and is still far past a usable index.
        if (k < token.size() && (token[k] == '+' || token[k] == '-')) negative = token[k++] == '-';
        std::int64_t value = 0;
        for (; k < token.size() && std::isdigit(static_cast<unsigned char>(token[k])); ++k)
          value = std::min<std::int64_t>(value * 10 + (token[k] - '0'), std::int64_t(1) << 40);
        if (negative) value = -value;
        if (value == 0) continue;
        // OBJ counts from 1, and negative numbers count back from the latest vertex. With 8
        // vertices read, 3 becomes 2, -1 becomes 7 and -9 becomes -1, which is refused.
        const std::int64_t index = value > 0 ? value - 1 : value + known;
        // Indices that name no vertex read so far (either sign) make the face unusable.
        if (index < 0 || index >= known) valid = false;
        corners.push_back(index);
      }
      if (!valid) continue;
      // Splits a polygon into a fan around its first corner: four corners give (0, 1, 2) and (0,
      // 2, 3), fewer than three give nothing.
      for (std::size_t j = 2; j < corners.size(); ++j) {
        mesh.indices.push_back(static_cast<std::uint32_t>(corners[0]));
        mesh.indices.push_back(static_cast<std::uint32_t>(corners[j - 1]));
        mesh.indices.push_back(static_cast<std::uint32_t>(corners[j]));
      }
    }
  }
  if (mesh.indices.empty()) throw std::runtime_error(name + " has no faces");
  mesh.normals = meshFileNormals(mesh.positions, mesh.indices);
  return mesh;
}

MeshFile readMeshFile(const std::string& path) {
  // The extension is lowered for ASCII letters only, independent of the locale, so ".GLB" and
  // ".Obj" are accepted.
  std::string extension = utf8FromPath(pathFromUtf8(path).filename().extension());
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (extension == ".glb") return readGlbMesh(path);
  if (extension == ".obj") return readObjMesh(path);
  throw std::runtime_error(fileName(path) + " is not a mesh Quillane shows (.glb or .obj)");
}

std::vector<std::array<float, 3>> meshFileNormals(const std::vector<std::array<float, 3>>& positions,
                                                  const std::vector<std::uint32_t>& indices) {
  std::vector<std::array<float, 3>> normals(positions.size(), {0.0f, 0.0f, 0.0f});
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    if (a >= positions.size() || b >= positions.size() || c >= positions.size()) continue;
    const auto& pa = positions[a];
    const auto& pb = positions[b];
    const auto& pc = positions[c];
    const float ux = pb[0] - pa[0], uy = pb[1] - pa[1], uz = pb[2] - pa[2];
    const float vx = pc[0] - pa[0], vy = pc[1] - pa[1], vz = pc[2] - pa[2];
    // Left unnormalised on purpose of the weighting: the cross product's length is twice the
    // triangle's area. Legs of 2 and 3 at a right angle add a vector of length 6, so large
    // triangles pull the shared normal more.
    const std::array<float, 3> n{uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    for (std::uint32_t v : {a, b, c})
      for (int k = 0; k < 3; ++k) normals[v][k] += n[k];
  }
  for (auto& n : normals) {
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Fails for a zero sum, as with unused vertices or opposite faces that cancel, and for NaN, so
    // neither leads to a division.
    if (length > 0.0f) {
      for (float& c : n) c /= length;
    } else {
      n = {0.0f, 0.0f, 1.0f};
    }
  }
  return normals;
}

}  // namespace vesk
