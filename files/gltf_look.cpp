/*
 * Reads a binary glTF into its JSON document and binary chunk, and recolours its first image from
 * the look recorded in the document to a new one. The recorded look is what makes this repeatable:
 * each re-grade undoes it, applies the new look and stores that in its place. Because the new
 * texture may differ in length, all buffer views are cut out, packed again and given new offsets
 * before the file is replaced. A project's point files go first, then look.json, then the mesh.
 */
#include "files/gltf_look.h"

#include "platform/error.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/gltf_fields.h"
#include "files/image_io.h"
#include "files/look_files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace vesk {
namespace {

constexpr std::uint32_t kGlbMagic = 0x46546C67;  // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;   // "BIN\0"

// The caller must have checked that four bytes exist at offset; memcpy lets the offset be
// unaligned.
std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);  // the host is little-endian, as the format
  return value;
}

void putU32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(path), ignored);
}

// A document deeper than this is no mesh of ours; writing it back would recurse without bound.
constexpr int kMaxNesting = 64;

// Kept apart from the JSON library's exceptions so that readGlb can report depth with a message of
// its own.
struct TooDeep {};

// Checks the type at each level on the way down, so a document without the record gives nothing
// instead of throwing.
std::optional<gs::SceneLook> recordedLook(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto extras = document.find("extras");
  if (extras == document.end() || !extras->is_object()) return std::nullopt;
  const auto look = extras->find("quillaneLook");
  if (look == extras->end()) return std::nullopt;
  return lookFromJson(*look);
}

}  // namespace

Glb readGlb(const std::string& path) {
  const std::string name = fileNameOf(path);
  const std::vector<std::uint8_t> bytes = gs::readFileBytes(path);
  // 20 bytes are the 12-byte file header and the first chunk's length and type. The size test
  // stands first, so the reads after it stay in range.
  if (bytes.size() < 20 || u32At(bytes, 0) != kGlbMagic || u32At(bytes, 16) != kJsonChunk)
    throw Error(name + " is not a binary glTF file");
  const std::uint64_t size = bytes.size();
  const std::uint64_t jsonLength = u32At(bytes, 12);
  // 28 adds the second chunk's length and type. With 100 bytes of JSON, its length is at 120, its
  // type at 124 and its data from 128. The sums are 64-bit, so a large stored length cannot wrap
  // past the test.
  if (size < jsonLength + 28 || u32At(bytes, 24 + jsonLength) != kBinChunk)
    throw Error(name + " has no readable glTF content");
  const std::uint64_t binaryLength = u32At(bytes, 20 + jsonLength);
  if (size < jsonLength + 28 + binaryLength) throw Error(name + " has no readable glTF content");
  Glb glb;
  try {
    glb.document = nlohmann::json::parse(
        bytes.begin() + 20, bytes.begin() + static_cast<std::ptrdiff_t>(20 + jsonLength),
        [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          // Thrown from inside the parse, so a deep document is abandoned before it is built.
          if (depth > kMaxNesting) throw TooDeep{};
          return true;
        });
  } catch (const nlohmann::json::exception&) {
    throw Error(name + " has a glTF document that cannot be read");
  } catch (const TooDeep&) {
    throw Error(name + "'s glTF document is nested too deeply");
  }
  const auto binary = bytes.begin() + static_cast<std::ptrdiff_t>(28 + jsonLength);
  glb.binary.assign(binary, binary + static_cast<std::ptrdiff_t>(binaryLength));
  return glb;
}

// Turns every failure of reading into nothing, so callers can use it as a plain test for a record.
std::optional<gs::SceneLook> readGlbLook(const std::string& path) {
  try {
    return recordedLook(readGlb(path).document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void regradeGlb(const std::string& path, const gs::SceneLook& newLook) {
  const std::string name = fileNameOf(path);
  Glb glb = readGlb(path);
  nlohmann::json& doc = glb.document;

  const std::optional<gs::SceneLook> oldLook = recordedLook(doc);
  if (!oldLook) throw Error(name + " does not record the colour grading it was made with");
  // A look without an inverse has lost colour that no delta can restore, so this must come before
  // the inverse is taken.
  if (!gs::SceneLook::isInvertible(*oldLook))
    throw Error(name + " was made in black and white, so its colour cannot be brought back");
  // The texture already carries the old look. Joining its removal and the new look into one
  // transform means the pixels are rounded to 8 bits only once.
  const gs::SceneLook delta = gs::SceneLook::compose(gs::SceneLook::inverse(*oldLook), newLook);

  // The views are re-packed into one binary chunk; data of a second buffer would be lost.
  const auto buffers = doc.find("buffers");
  // The first buffer must be an object because its byteLength is assigned further down; when there
  // are no buffers at all, that assignment creates the entry.
  if (buffers != doc.end() &&
      (!buffers->is_array() || (!buffers->empty() && !(*buffers)[0].is_object())))
    throw Error(name + "'s glTF document has a bad buffers");
  bool oneBuffer = buffers == doc.end() || buffers->size() <= 1;
  if (const auto views = doc.find("bufferViews"); views != doc.end() && views->is_array())
    for (const nlohmann::json& view : *views) {
      if (!view.is_object()) throw Error(name + "'s glTF document has a bad bufferViews");
      if (gltfWholeNumberOr0(view, "buffer", name) != 0) oneBuffer = false;
    }
  if (!oneBuffer)
    throw Error(name + " keeps its data in more than one buffer, so its colours cannot be changed here");

  const auto viewsAt = doc.find("bufferViews");
  const auto imagesAt = doc.find("images");
  if (viewsAt == doc.end() || !viewsAt->is_array() || imagesAt == doc.end() || !imagesAt->is_array() ||
      imagesAt->empty())
    throw Error(name + " has no texture to change");
  // References into the document, so the edits made through them below are part of what is written
  // out.
  nlohmann::json& views = *viewsAt;
  nlohmann::json& image = (*imagesAt)[0];
  if (!image.is_object() || !image.contains("bufferView") || !image["bufferView"].is_number_integer() ||
      image["bufferView"].get<std::int64_t>() < 0 || image["bufferView"].get<std::uint64_t>() >= views.size())
    throw Error(name + " has no texture to change");
  const std::size_t textureView = image["bufferView"].get<std::size_t>();

  // Each view gets its own copy of its bytes, in view order, so views that overlapped in the old
  // chunk no longer do in the new one.
  std::vector<std::vector<std::uint8_t>> blocks;
  for (const nlohmann::json& view : views) {
    const std::uint64_t offset = gltfWholeNumberOr0(view, "byteOffset", name);
    const std::uint64_t length = gltfWholeNumberOr0(view, "byteLength", name);
    // Compared in two steps so that offset plus length cannot wrap. With 100 bytes, offset 60 and
    // length 50, 50 exceeds the 40 left and the file is refused.
    if (offset > glb.binary.size() || length > glb.binary.size() - offset) throw Error(name + " is cut short");
    const auto begin = glb.binary.begin() + static_cast<std::ptrdiff_t>(offset);
    blocks.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(length));
  }

  const std::vector<std::uint8_t>& encoded = blocks[textureView];
  std::optional<gs::RGB8Image> texture = gs::decodeImage(encoded.data(), static_cast<int>(encoded.size()));
  if (!texture) throw Error(name + "'s texture could not be read");
  for (std::size_t i = 0; i + 2 < texture->pixels.size(); i += 3) {
    // All three channels are copied before any is written back, since each output channel mixes
    // all three inputs.
    const float c[3] = {texture->pixels[i] / 255.0f, texture->pixels[i + 1] / 255.0f, texture->pixels[i + 2] / 255.0f};
    for (int k = 0; k < 3; ++k) {
      const float v = delta.m[3 * k] * c[0] + delta.m[3 * k + 1] * c[1] + delta.m[3 * k + 2] * c[2] + delta.o[k];
      const float clamped = v > 0.0f ? std::min(v, 1.0f) : 0.0f;  // a NaN turns black
      // Adding a half rounds to the nearest level: 0.5 gives 127.5 + 0.5, stored as 128.
      texture->pixels[i + k] = static_cast<std::uint8_t>(clamped * 255.0f + 0.5f);
    }
  }
  blocks[textureView] = gs::encodeJpeg(*texture, 90);
  if (blocks[textureView].empty()) throw Error(name + "'s texture could not be encoded");
  // The texture may have come in another format, so the declared type has to follow the new
  // encoding.
  image["mimeType"] = "image/jpeg";

  std::vector<std::uint8_t> chunk;
  auto pad = [&chunk] {
    while (chunk.size() % 4 != 0) chunk.push_back(0);
  };
  // Every view starts at a multiple of four, but its byteLength leaves the padding out. Blocks of
  // 10 and 7 bytes land at 0 and 12, and the chunk, 19 bytes long, is padded to 20.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    pad();
    views[i]["byteOffset"] = chunk.size();
    views[i]["byteLength"] = blocks[i].size();
    chunk.insert(chunk.end(), blocks[i].begin(), blocks[i].end());
  }
  pad();
  doc["buffers"][0]["byteLength"] = chunk.size();
  doc["extras"]["quillaneLook"] = lookToJson(newLook);

  // Padded with spaces, which JSON allows after the document, so that the binary chunk starts on a
  // multiple of four. The lengths written below include this padding.
  std::string json = doc.dump();
  while (json.size() % 4 != 0) json.push_back(' ');
  std::string file;
  file.reserve(28 + json.size() + chunk.size());
  putU32(file, kGlbMagic);
  putU32(file, 2);
  putU32(file, static_cast<std::uint32_t>(28 + json.size() + chunk.size()));
  putU32(file, static_cast<std::uint32_t>(json.size()));
  putU32(file, kJsonChunk);
  file += json;
  putU32(file, static_cast<std::uint32_t>(chunk.size()));
  putU32(file, kBinChunk);
  file.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  // The whole file is built in memory first, so a failure in any step above leaves the old one
  // untouched.
  writeFileAtomically(path, file);
}

void writeSceneLook(const std::string& projectFolder, const gs::SceneLook& newLook) {
  // look.json speaks for the .splat file, which has no record of its own; the PLY records its
  // look in its header, and that record wins: after a re-grade that stopped part way, look.json
  // may still name the look the PLY had before.
  const gs::SceneLook recorded = readLookJson(lookJsonPath(projectFolder));
  const std::string ply = scenePlyPath(projectFolder);
  if (exists(ply)) gs::bakeLookIntoPly(ply, gs::readPlyLook(ply), newLook, "");
  const std::string splat = sceneSplatPath(projectFolder);
  if (exists(splat)) gs::bakeLookIntoSplat(splat, recorded, newLook, "");
  // Written after the splat it describes and before the mesh, so a failure in the mesh still
  // leaves it in step with the splat. The old look had to be read before this line replaces it.
  writeLookJson(lookJsonPath(projectFolder), newLook);
  const std::string glb = sceneGlbPath(projectFolder);
  // A mesh with no readable record is left as it is; regradeGlb would throw on it.
  if (exists(glb) && readGlbLook(glb)) regradeGlb(glb, newLook);
}

}  // namespace vesk
