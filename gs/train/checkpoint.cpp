/*
 * Saves and restores a training run as one binary file whose length follows exactly from the
 * counts in its head. Reading decodes the head, checks magic, limits and file size, and only then
 * sizes arrays from those counts. Writing goes the other way: it derives counts and flags from the
 * arrays it is given, encodes the head from them, then streams the blocks. The blocks carry no
 * lengths or tags of their own, so checkpointPayloadBytes, readCheckpoint and writeCheckpoint must
 * agree on their order and size, and a new block has to be added to all three.
 */
#include "gs/train/checkpoint.h"

#include "platform/error.h"
#include "core/file_replace.h"
#include "core/text.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vesk::gs {
namespace {

// Numbers and whole arrays are copied as raw memory with no byte swapping, so the build stops on a
// host with the other byte order.
static_assert(std::endian::native == std::endian::little, "the checkpoint is little-endian");

namespace fs = std::filesystem;

// Stands for a size that could not be read; checkCheckpointHeader refuses it explicitly.
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFloatsPerCheckpointSplat = 3 * kFloatsPerSplat;  // values and two moments

// Fixed-offset fields of the header and extension, written and read one by one.
class Bytes {
 public:
  explicit Bytes(std::size_t size) : data_(size, 0) {}
  // The width on disk is that of the argument's type, so changing a field's type in the struct
  // changes the file. Nothing checks the range: offset plus the value's size must stay within
  // size(). Copying bytes also avoids any alignment demand on the offset.
  template <typename T>
  void put(std::size_t offset, T value) {
    std::memcpy(data_.data() + offset, &value, sizeof value);
  }
  // T cannot be deduced here and must name the type that put wrote at this offset.
  template <typename T>
  T get(std::size_t offset) const {
    T value;
    std::memcpy(&value, data_.data() + offset, sizeof value);
    return value;
  }
  char* data() { return data_.data(); }
  const char* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }

 private:
  std::vector<char> data_;
};

// Writing field by field keeps the struct's padding and member order out of the file. The offsets
// are the format itself and decodeHeader repeats them, so the two change together.
Bytes encodeHeader(const CheckpointHeader& h) {
  Bytes b(kCheckpointHeaderBytes);
  std::memcpy(b.data(), h.magic.data(), 8);
  b.put(8, h.format);
  b.put(12, h.technique);
  b.put(16, h.step);
  b.put(20, h.iterations);
  b.put(24, h.shDegree);
  b.put(28, h.numDownscales);
  b.put(32, h.resolutionSchedule);
  b.put(36, h.layout);
  b.put(40, h.splats);
  b.put(48, h.splatCap);
  b.put(56, h.mcmcStart);
  b.put(64, h.rngState);
  b.put(72, h.seed);
  b.put(80, h.sceneScale);
  // Reserved bytes are carried through unchanged and fill the header to its end: 84 + 28 = 112.
  std::memcpy(b.data() + 84, h.reserved.data(), h.reserved.size());
  return b;
}

CheckpointHeader decodeHeader(const Bytes& b) {
  CheckpointHeader h;
  std::memcpy(h.magic.data(), b.data(), 8);
  h.format = b.get<std::uint32_t>(8);
  h.technique = b.get<std::uint32_t>(12);
  h.step = b.get<std::uint32_t>(16);
  h.iterations = b.get<std::uint32_t>(20);
  h.shDegree = b.get<std::int32_t>(24);
  h.numDownscales = b.get<std::int32_t>(28);
  h.resolutionSchedule = b.get<std::int32_t>(32);
  h.layout = b.get<std::uint32_t>(36);
  h.splats = b.get<std::uint64_t>(40);
  h.splatCap = b.get<std::uint64_t>(48);
  h.mcmcStart = b.get<std::uint64_t>(56);
  h.rngState = b.get<std::uint64_t>(64);
  h.seed = b.get<std::uint64_t>(72);
  h.sceneScale = b.get<float>(80);
  std::memcpy(h.reserved.data(), b.data() + 84, h.reserved.size());
  return h;
}

// Same scheme as encodeHeader, with offsets counted from the start of the extension, not of the
// file. The reserved tail ends it exactly: 52 + 20 = 72.
Bytes encodeExtension(const CheckpointExtension& e) {
  Bytes b(kCheckpointExtensionBytes);
  b.put(0, e.splatBudget);
  b.put(8, e.cameraFingerprint);
  b.put(16, e.imageFingerprint);
  b.put(24, e.views);
  b.put(28, e.exposureFloats);
  b.put(32, e.orderCount);
  b.put(36, e.orderPos);
  b.put(40, e.levelCap);
  b.put(44, e.shDegreeFloor);
  b.put(48, e.flags);
  std::memcpy(b.data() + 52, e.reserved.data(), e.reserved.size());
  return b;
}

CheckpointExtension decodeExtension(const Bytes& b) {
  CheckpointExtension e;
  e.splatBudget = b.get<std::uint64_t>(0);
  e.cameraFingerprint = b.get<std::uint64_t>(8);
  e.imageFingerprint = b.get<std::uint64_t>(16);
  e.views = b.get<std::uint32_t>(24);
  e.exposureFloats = b.get<std::uint32_t>(28);
  e.orderCount = b.get<std::uint32_t>(32);
  e.orderPos = b.get<std::uint32_t>(36);
  e.levelCap = b.get<std::uint32_t>(40);
  e.shDegreeFloor = b.get<std::uint32_t>(44);
  e.flags = b.get<std::uint32_t>(48);
  std::memcpy(e.reserved.data(), b.data() + 52, e.reserved.size());
  return e;
}

std::uint64_t fileSizeOf(const fs::path& path) {
  std::error_code error;
  // The error_code overload reports failure through its argument instead of throwing, so a bad
  // path becomes kUnknownSize.
  const std::uint64_t size = fs::file_size(path, error);
  return error ? kUnknownSize : size;
}

// The header and, for format 2, the extension; false when the file is shorter than they are.
// Format 1 has no extension: its splat budget is the cap.
bool readHead(std::istream& in, CheckpointHeader& header, CheckpointExtension& extension) {
  Bytes head(kCheckpointHeaderBytes);
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
  header = decodeHeader(head);
  extension = CheckpointExtension{};
  // An unknown format still returns true with a default extension, which lets
  // checkCheckpointHeader name the format instead of calling the file too short.
  if (header.format == 2) {
    Bytes tail(kCheckpointExtensionBytes);
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return false;
    extension = decodeExtension(tail);
  } else if (header.format == 1) {
    extension.splatBudget = header.splatCap;
  }
  return true;
}

// The count sizes the allocation, so it must have been checked beforehand. A short read is not
// reported here: it sets the stream's fail state, later reads then do nothing, and the caller
// tests the stream once at the end. Elements not read stay zero.
template <typename T>
void readArray(std::istream& in, std::vector<T>& values, std::uint64_t count) {
  values.assign(static_cast<std::size_t>(count), T{});
  if (count != 0) in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T)));
}

// Writes no length; the reader has to derive it from the header or extension.
template <typename T>
void writeArray(std::ostream& out, const std::vector<T>& values) {
  if (!values.empty())
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

// An array that does not hold exactly count values goes out as zeros, keeping the size formula.
void writeArrayOrZeros(std::ostream& out, const std::vector<float>& values, std::uint64_t count) {
  if (values.size() == count) {
    writeArray(out, values);
    return;
  }
  // Zeros go out in blocks of at most 65536 floats, so a large array needs no equally large
  // buffer. A count of 100000 is written as 65536 and then 34464. The loop gives up as soon as the
  // stream fails.
  static const std::vector<float> zeros(65536, 0.0f);
  for (std::uint64_t left = count; left > 0 && out;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, zeros.size());
    out.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(n * sizeof(float)));
    left -= n;
  }
}

bool hasFlag(const CheckpointExtension& extension, std::uint32_t flag) { return (extension.flags & flag) != 0; }

}  // namespace

std::uint64_t checkpointPayloadBytes(const CheckpointHeader& header, const CheckpointExtension& extension) {
  const std::uint64_t n = header.splats;
  // Format 1 ends after the splat values and their two moments, at four bytes a float.
  if (header.format == 1) return 4 * kFloatsPerCheckpointSplat * n;
  const std::uint64_t views = extension.views;
  // The factor 4 holds for integers too, since the view order is 32-bit. The 2 * n term is gradSum
  // and gradHits, which format 2 stores even when the trainer had none.
  std::uint64_t bytes =
      4 * (kFloatsPerCheckpointSplat * n + 2 * n + extension.orderCount + views * extension.exposureFloats);
  if (hasFlag(extension, kCheckpointPoses)) bytes += 4 * kCheckpointPoseFloats * views;
  // Three grid arrays and one 32-bit step count a view: 3 × 4 × 24576 + 4 = 294916 bytes.
  if (hasFlag(extension, kCheckpointToneGrids)) bytes += (3 * 4 * kCheckpointToneGridFloats + 4) * views;
  // The sky is stored once and not per view: 3 × 4 × 48 + 4 = 580 bytes.
  if (hasFlag(extension, kCheckpointSky)) bytes += 3 * 4 * kCheckpointSkyFloats + 4;
  return bytes;
}

// The order of the tests matters: magic and format decide whether the other fields mean anything,
// and the limits must hold before the size formula multiplies the counts.
std::string checkCheckpointHeader(const CheckpointHeader& header, const CheckpointExtension& extension,
                                  std::uint64_t fileSize) {
  if (std::memcmp(header.magic.data(), "VESKCKPT", 8) != 0) return "it is not a Quillane checkpoint";
  if (header.format != 1 && header.format != 2)
    return "it was written by a newer Quillane (format " + std::to_string(header.format) + ", this build reads 2)";
  if (header.layout != kCheckpointLayout) return "its parameter layout is not one this build knows";
  if (header.splats == 0 || header.splats > kCheckpointMaxSplats) return "it holds an implausible number of splats";
  // levelCap and shDegreeFloor are stored plus one, so the largest accepted values stand for 16
  // and 3. Flags of 8 and up would announce blocks that the size formula does not count.
  if (header.format == 2 &&
      (extension.exposureFloats > kCheckpointMaxExposureFloats || extension.orderCount > kCheckpointMaxOrder ||
       extension.views > kCheckpointMaxViews || extension.levelCap > 17 || extension.shDegreeFloor > 4 ||
       extension.flags >= 8))
    return "its header is damaged";
  // Every count above is bounded, so the formula cannot overflow.
  const std::uint64_t expected = kCheckpointHeaderBytes + (header.format == 2 ? kCheckpointExtensionBytes : 0) +
                                 checkpointPayloadBytes(header, extension);
  // A file that is too long is refused as well as one that is too short.
  if (fileSize == kUnknownSize || fileSize != expected)
    return "it is incomplete (" + std::to_string(fileSize) + " bytes)";
  return {};
}

// Reads only the head and the file size, so it stays cheap for large checkpoints. The caller's
// extension is written only when the checkpoint is valid.
CheckpointInfo readCheckpointInfo(const std::string& path, CheckpointExtension* extension) {
  CheckpointInfo info;
  try {
    const fs::path file = pathFromUtf8(path);
    std::ifstream in(file, std::ios::binary);
    if (!in) return info;
    CheckpointHeader header;
    CheckpointExtension ext;
    if (!readHead(in, header, ext)) return info;
    if (!checkCheckpointHeader(header, ext, fileSizeOf(file)).empty()) return info;
    info.header = header;
    info.valid = true;
    if (extension) *extension = ext;
  } catch (const std::exception&) {
    info = CheckpointInfo{};
  }
  return info;
}

// The output arguments are filled as reading proceeds, so after a throw they may hold a mix of old
// and new content and should be discarded.
CheckpointHeader readCheckpoint(const std::string& path, SplatParams& params, SplatMoments& moments,
                                CheckpointExtension& extension, CheckpointExtras& extras) {
  const fs::path file = pathFromUtf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("Could not open " + path);
  const std::uint64_t fileSize = fileSizeOf(file);

  CheckpointHeader header;
  if (!readHead(in, header, extension))
    throw Error("Cannot resume from " + path + ": it is too small to be a checkpoint.");
  // The size must match the header's counts exactly before anything is sized from them.
  const std::string reason = checkCheckpointHeader(header, extension, fileSize);
  if (!reason.empty()) throw Error("Cannot resume from " + path + ": " + reason + ".");

  const std::uint64_t n = header.splats;
  params = SplatParams{};
  params.shDegree = header.shDegree;
  params.count = static_cast<std::int64_t>(n);
  moments = SplatMoments{};
  // Each group is stored as values, first moment, second moment, before the next group starts.
  for (int g = 0; g < kSplatGroupCount; ++g) {
    const std::uint64_t floats = n * kSplatGroupFloats[g];
    readArray(in, params.groups[g], floats);
    readArray(in, moments.m[g], floats);
    readArray(in, moments.v[g], floats);
  }

  // Cleared first, so a format 1 file or an absent block leaves empty arrays rather than those of
  // an earlier load.
  extras = CheckpointExtras{};
  if (header.format == 2) {
    const std::uint64_t views = extension.views;
    readArray(in, extras.gradSum, n);
    readArray(in, extras.gradHits, n);
    readArray(in, extras.viewOrder, extension.orderCount);
    readArray(in, extras.exposure, views * extension.exposureFloats);
    if (hasFlag(extension, kCheckpointPoses)) readArray(in, extras.poses, views * kCheckpointPoseFloats);
    if (hasFlag(extension, kCheckpointToneGrids)) {
      readArray(in, extras.toneGrids, views * kCheckpointToneGridFloats);
      readArray(in, extras.toneGridsM, views * kCheckpointToneGridFloats);
      readArray(in, extras.toneGridsV, views * kCheckpointToneGridFloats);
      readArray(in, extras.toneSteps, views);
    }
    if (hasFlag(extension, kCheckpointSky)) {
      readArray(in, extras.sky, kCheckpointSkyFloats);
      readArray(in, extras.skyM, kCheckpointSkyFloats);
      readArray(in, extras.skyV, kCheckpointSkyFloats);
      std::vector<std::int32_t> steps;
      readArray(in, steps, 1);
      // readArray has already sized steps to one zero, so this index is valid even when the read
      // failed.
      extras.skySteps = steps[0];
    }
  }
  // One test covers all the reads above because a failed stream stays failed. The size matched
  // earlier, so this catches read errors and a file that changed meanwhile.
  if (!in) throw Error("Cannot resume from " + path + ": it is truncated.");
  return header;
}

void writeCheckpoint(const std::string& path, const CheckpointHeader& header, const CheckpointExtension& extension,
                     const SplatParams& params, const SplatMoments& moments, const CheckpointExtras& extras) {
  // The group values are written without padding, so their lengths must match the count in the
  // header. The check comes before any file is touched.
  if (!params.consistent()) throw std::logic_error("splat arrays do not match the splat count for " + path);

  CheckpointHeader head = header;
  // Format and splat count are set here whatever the caller's header says.
  head.format = kCheckpointFormat;
  head.splats = static_cast<std::uint64_t>(params.count);
  const std::uint64_t n = head.splats;

  CheckpointExtension ext = extension;
  const std::uint64_t views = ext.views;
  ext.orderCount = static_cast<std::uint32_t>(extras.viewOrder.size());
  // Exposure is kept only at its exact length: 10 views of 19 floats need 190 values. Otherwise
  // the zero marks the block absent.
  if (ext.exposureFloats == 0 || extras.exposure.size() != views * ext.exposureFloats) ext.exposureFloats = 0;
  // The caller's flags are dropped and rebuilt, so a flag is set only when its arrays have the
  // right lengths.
  ext.flags = 0;
  // Without the views test, zero views and an empty array would compare equal and set the flag for
  // an empty block.
  if (views > 0 && extras.poses.size() == views * kCheckpointPoseFloats) ext.flags |= kCheckpointPoses;
  const std::uint64_t gridFloats = views * kCheckpointToneGridFloats;
  if (views > 0 && extras.toneGrids.size() == gridFloats && extras.toneGridsM.size() == gridFloats &&
      extras.toneGridsV.size() == gridFloats && extras.toneSteps.size() == views)
    ext.flags |= kCheckpointToneGrids;
  if (extras.sky.size() == kCheckpointSkyFloats && extras.skyM.size() == kCheckpointSkyFloats &&
      extras.skyV.size() == kCheckpointSkyFloats)
    ext.flags |= kCheckpointSky;
  // With no per-view block left the view count describes nothing. The size formula is unaffected,
  // as its view terms are already zero.
  if (ext.exposureFloats == 0 && !hasFlag(ext, kCheckpointPoses) && !hasFlag(ext, kCheckpointToneGrids)) ext.views = 0;

  // Must emit blocks in the order readCheckpoint takes them. It captures by reference, so head and
  // ext have to be final before it runs.
  const auto body = [&](std::ostream& out) {
    const Bytes headBytes = encodeHeader(head);
    const Bytes extBytes = encodeExtension(ext);
    out.write(headBytes.data(), static_cast<std::streamsize>(headBytes.size()));
    out.write(extBytes.data(), static_cast<std::streamsize>(extBytes.size()));
    for (int g = 0; g < kSplatGroupCount; ++g) {
      const std::uint64_t floats = n * kSplatGroupFloats[g];
      writeArray(out, params.groups[g]);
      writeArrayOrZeros(out, moments.m[g], floats);
      writeArrayOrZeros(out, moments.v[g], floats);
    }
    // Missing statistics come back from a later load as n zeros, not as an empty array.
    writeArrayOrZeros(out, extras.gradSum, n);
    writeArrayOrZeros(out, extras.gradHits, n);
    writeArray(out, extras.viewOrder);
    if (ext.exposureFloats > 0) writeArray(out, extras.exposure);
    if (hasFlag(ext, kCheckpointPoses)) writeArray(out, extras.poses);
    if (hasFlag(ext, kCheckpointToneGrids)) {
      writeArray(out, extras.toneGrids);
      writeArray(out, extras.toneGridsM);
      writeArray(out, extras.toneGridsV);
      writeArray(out, extras.toneSteps);
    }
    if (hasFlag(ext, kCheckpointSky)) {
      writeArray(out, extras.sky);
      writeArray(out, extras.skyM);
      writeArray(out, extras.skyV);
      out.write(reinterpret_cast<const char*>(&extras.skySteps), sizeof extras.skySteps);
    }
  };
  // The old checkpoint is untouched by a failure; a partial file stays for a look at what went wrong.
  replaceFile(path, body, {.suffix = ".partial", .makeFolder = true, .keepFailedWrite = true});
}

}  // namespace vesk::gs
