/*
 * Assembles a binary glTF file in memory and writes it in one call. writeGlb encodes the texture
 * as JPEG, then appends positions, normals, UVs, indices and the image to a GlbBuffer, whose
 * addView lays out the bytes and collects the matching JSON text. The main JSON is put together
 * only after that, since it quotes the views and the final buffer size. Header, JSON and binary
 * data are joined last, with lengths that must count the padding.
 */
#include "mesh/glb_writer.h"

#include "files/image.h"
#include "files/image_io.h"
#include "mesh/mesh_file_writing.h"
#include "mesh/texture_routines.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vesk::gs {
namespace {

// appendU32 writes the lowest byte first, so 0x46546C67 goes out as 67 6C 54 46, which reads as
// the text given here.
constexpr std::uint32_t kMagic = 0x46546C67;      // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;   // "BIN\0"

template <typename T>
std::string numbers(const T* values, int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    text += formatNumber(values[i]);
  }
  return text + "]";
}

// Validators refuse normals that are not unit length; a zero or broken normal becomes +z.
std::vector<std::array<float, 3>> unitNormals(const std::vector<std::array<float, 3>>& normals) {
  std::vector<std::array<float, 3>> result(normals);
  for (auto& n : result) {
    // Summed in double: a component of 1e20 squares to 1e40, beyond the range of float.
    const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
    // The negated comparison also catches a NaN length, for which length > 1e-20 is false.
    if (!(length > 1e-20) || !std::isfinite(length)) {
      n = {0.0f, 0.0f, 1.0f};
    } else if (std::abs(length - 1.0) > 1e-4) {
      for (float& c : n) c = static_cast<float>(c / length);
    }
  }
  return result;
}

}  // namespace

void appendU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Padding goes in before the data, so offsets are multiples of four: after 10 bytes the next view
// starts at 12. It isn't counted in a view's byteLength. A block of length zero adds no data but
// still gets a view, so the indices follow the order of the calls.
int GlbBuffer::addView(const void* data, std::uint64_t byteLength, int target) {
  while (bytes.size() % 4) bytes.push_back(0);
  const std::uint64_t byteOffset = bytes.size();
  const auto* begin = static_cast<const std::uint8_t*>(data);
  if (byteLength) bytes.insert(bytes.end(), begin, begin + byteLength);
  if (!views.empty()) views += ',';
  views += "{\"buffer\":0,\"byteOffset\":" + std::to_string(byteOffset) +
           ",\"byteLength\":" + std::to_string(byteLength);
  if (target != 0) views += ",\"target\":" + std::to_string(target);
  views += '}';
  return count++;
}

void writeGlb(const TexturedMesh& mesh, const std::string& path, const SceneLook& look) {
  RGB8Image image;
  image.width = mesh.width;
  image.height = mesh.height;
  const std::size_t pixels = static_cast<std::size_t>(std::max(0, mesh.width)) * std::max(0, mesh.height);
  image.pixels.resize(pixels * 3);
  // Keeps three of the four bytes of each texel. The second bound stops the copy at the last texel
  // whose colour is complete when the texture is shorter than width times height.
  for (std::size_t i = 0; i < pixels && 4 * i + 2 < mesh.texture.size(); ++i)
    for (int c = 0; c < 3; ++c) image.pixels[3 * i + c] = mesh.texture[4 * i + c];
  const std::vector<std::uint8_t> jpeg = pixels ? encodeJpeg(image, 90) : std::vector<std::uint8_t>{};
  // A mesh without pixels ends here too, as its jpeg is left empty.
  if (jpeg.empty()) throw std::runtime_error("the texture could not be encoded");

  const std::vector<std::array<float, 3>> normals = unitNormals(mesh.normals);
  GlbBuffer buffer;
  // The accessors below name views 0 to 3 as literals, so these four calls must keep their order;
  // only the image's index is carried in a variable.
  buffer.addView(mesh.positions.data(), 12ull * mesh.positions.size(), 34962);
  buffer.addView(normals.data(), 12ull * normals.size(), 34962);
  buffer.addView(mesh.uvs.data(), (sizeof(float) * mesh.uvs.size()) / 4 * 4, 34962);
  buffer.addView(mesh.indices.data(), (sizeof(std::uint32_t) * mesh.indices.size()) / 4 * 4, 34963);
  const int imageView = buffer.addView(jpeg.data(), jpeg.size(), 0);
  while (buffer.bytes.size() % 4) buffer.bytes.push_back(0);

  // glTF requires these bounds on the position accessor.
  double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
  for (const auto& p : mesh.positions)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], double(p[k]));
      hi[k] = std::max(hi[k], double(p[k]));
    }

  std::string json;
  json += "{\"asset\":{\"generator\":\"Quillane\",\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],";
  json += "\"extras\":{\"quillaneLook\":{\"red\":" + numbers(&look.m[0], 3) + ",\"green\":" + numbers(&look.m[3], 3) +
          ",\"blue\":" + numbers(&look.m[6], 3) + ",\"offset\":" + numbers(look.o.data(), 3) + "}},";
  json += "\"nodes\":[{\"mesh\":0,\"name\":\"scene\"}],";
  json += "\"meshes\":[{\"name\":\"scene\",\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1,"
          "\"TEXCOORD_0\":2},\"indices\":3,\"material\":0,\"mode\":4}]}],";
  json += "\"materials\":[{\"name\":\"scene\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},"
          "\"metallicFactor\":0.0,\"roughnessFactor\":1.0},\"doubleSided\":true}],";
  json += "\"textures\":[{\"source\":0,\"sampler\":0}],";
  json += "\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,\"wrapS\":33071,\"wrapT\":33071}],";
  json += "\"images\":[{\"bufferView\":" + std::to_string(imageView) + ",\"mimeType\":\"image/jpeg\"}],";
  json += "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":" + std::to_string(mesh.positions.size()) +
          ",\"type\":\"VEC3\",\"min\":" + numbers(lo, 3) + ",\"max\":" + numbers(hi, 3) + "},";
  json += "{\"bufferView\":1,\"componentType\":5126,\"count\":" + std::to_string(normals.size()) +
          ",\"type\":\"VEC3\"},";
  json += "{\"bufferView\":2,\"componentType\":5126,\"count\":" + std::to_string(mesh.uvs.size() / 2) +
          ",\"type\":\"VEC2\"},";
  json += "{\"bufferView\":3,\"componentType\":5125,\"count\":" + std::to_string(mesh.indices.size()) +
          ",\"type\":\"SCALAR\"}],";
  json += "\"bufferViews\":[" + buffer.views + "],";
  json += "\"buffers\":[{\"byteLength\":" + std::to_string(buffer.bytes.size()) + "}]}";
  while (json.size() % 4) json += ' ';

  std::vector<std::uint8_t> file;
  // 28 is the 12-byte file header plus two 8-byte chunk headers. With 1000 bytes of JSON and 5000
  // of data the file has 6028 bytes, both sizes taken after padding.
  file.reserve(28 + json.size() + buffer.bytes.size());
  appendU32(file, kMagic);
  appendU32(file, 2);
  appendU32(file, static_cast<std::uint32_t>(28 + json.size() + buffer.bytes.size()));
  appendU32(file, static_cast<std::uint32_t>(json.size()));
  appendU32(file, kJsonChunk);
  file.insert(file.end(), json.begin(), json.end());
  appendU32(file, static_cast<std::uint32_t>(buffer.bytes.size()));
  appendU32(file, kBinChunk);
  file.insert(file.end(), buffer.bytes.begin(), buffer.bytes.end());
  writeMeshFile(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

}  // namespace vesk::gs
