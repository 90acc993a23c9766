/*
 * Reads and writes COLMAP's binary model files: images and points both ways, cameras only
 * outwards. The readers load a whole file and move one position through it, and each take checks
 * the bytes that remain, so a truncated record ends in an Error rather than a partial list. The
 * writers build the whole file in memory and pass it to writeFileAtomically. Values are copied in
 * the machine's byte order, which must be little-endian to match the format, and the order of the
 * take and put calls is the file layout.
 */
#include "files/colmap_binary.h"

#include "platform/error.h"
#include "core/file_replace.h"
#include "core/text.h"
#include "files/geometry_kit.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vesk::model {

namespace {

namespace fs = std::filesystem;

// Smallest records on disk, used to bound counts by the bytes that remain.
constexpr uint64_t kMinImageBytes = 4 + 32 + 24 + 4 + 1 + 8;
// The fixed fields with an empty track, 51 bytes. The image sum above is 73, with an empty name's
// terminator and no 2D points.
constexpr uint64_t kMinPointBytes = 8 + 24 + 3 + 8 + 8;

uint64_t remaining(const FileBytes& file) { return file.bytes.size() - file.position; }

void need(const FileBytes& file, uint64_t size) {
  // The position is tested first because remaining would wrap around to a huge number if it lay
  // past the end.
  if (file.position > file.bytes.size() || size > remaining(file))
    throw Error(file.path + " is cut short");
}

// Fields are not aligned within the file, so the bytes are copied out instead of being read
// through a cast pointer. T must be trivially copyable.
template <typename T>
T take(FileBytes& file) {
  need(file, sizeof(T));
  T value;
  std::memcpy(&value, file.bytes.data() + file.position, sizeof(T));
  file.position += sizeof(T);
  return value;
}

// A damaged count could ask for an enormous allocation, so the reserve is capped by what the
// remaining bytes can hold: 1000 bytes of 51-byte records reserve at most 19. The reading loop
// still runs to the full count and throws when the bytes run out.
uint64_t boundedReserve(const FileBytes& file, uint64_t count, uint64_t recordBytes) {
  return std::min(count, remaining(file) / recordBytes);
}

class ByteWriter {
 public:
  // Appends the raw bytes of T. Callers name T explicitly, because it fixes the width on disk
  // whatever the type of the value passed.
  template <typename T>
  void put(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
  }
  std::vector<uint8_t> bytes;
};

}  // namespace

// Row-major, the exact inverse of fromMat3.
depth::Mat3 toMat3(const std::array<double, 9>& r) {
  depth::Mat3 m;
  m.rows[0] = {r[0], r[1], r[2]};
  m.rows[1] = {r[3], r[4], r[5]};
  m.rows[2] = {r[6], r[7], r[8]};
  return m;
}

std::array<double, 9> fromMat3(const depth::Mat3& m) {
  return {m.rows[0].x, m.rows[0].y, m.rows[0].z, m.rows[1].x, m.rows[1].y,
          m.rows[1].z, m.rows[2].x, m.rows[2].y, m.rows[2].z};
}

FileBytes readFile(const std::string& path) {
  FileBytes file;
  file.path = path;
  // Opened at the end so that tellg gives the size. An empty file yields no bytes, and the first
  // take then reports it as cut short.
  std::ifstream in(pathFromUtf8(path), std::ios::binary | std::ios::ate);
  if (!in) throw Error("Could not read " + path);
  const std::streamoff size = in.tellg();
  if (size > 0) {
    file.bytes.assign(static_cast<size_t>(size), 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(file.bytes.data()), size);
  }
  return file;
}

std::vector<Image> readImages(const std::string& path) {
  FileBytes file = readFile(path);
  const uint64_t count = take<uint64_t>(file);
  std::vector<Image> images;
  images.reserve(boundedReserve(file, count, kMinImageBytes));
  for (uint64_t i = 0; i < count; ++i) {
    Image image;
    image.id = take<uint32_t>(file);
    depth::Quaternion q;
    q.w = take<double>(file);
    q.x = take<double>(file);
    q.y = take<double>(file);
    q.z = take<double>(file);
    // Kept as a matrix in memory and turned back by writeImages, so a round trip keeps the
    // rotation but may change the quaternion's last digits or its sign.
    image.rotation = fromMat3(depth::rotationFromQuaternion(q));
    for (double& t : image.translation) t = take<double>(file);
    image.cameraId = take<uint32_t>(file);
    // Consumes the terminating zero as well, so the next take starts at the point count. A name
    // with no terminator runs to the end of the file and throws.
    for (char c = static_cast<char>(take<uint8_t>(file)); c != '\0';
         c = static_cast<char>(take<uint8_t>(file)))
      image.name.push_back(c);
    const uint64_t points = take<uint64_t>(file);
    image.points2D.reserve(boundedReserve(file, points, 24));
    for (uint64_t k = 0; k < points; ++k) {
      Point2D p;
      p.x = take<double>(file);
      p.y = take<double>(file);
      // Signed because COLMAP marks a 2D point without a 3D point as -1.
      p.point3DId = take<int64_t>(file);
      image.points2D.push_back(p);
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::vector<Point3D> readPoints(const std::string& path) {
  FileBytes file = readFile(path);
  const uint64_t count = take<uint64_t>(file);
  std::vector<Point3D> points;
  points.reserve(boundedReserve(file, count, kMinPointBytes));
  for (uint64_t i = 0; i < count; ++i) {
    Point3D point;
    point.id = take<uint64_t>(file);
    for (double& v : point.xyz) v = take<double>(file);
    for (uint8_t& c : point.rgb) c = take<uint8_t>(file);
    point.error = take<double>(file);
    const uint64_t length = take<uint64_t>(file);
    point.track.reserve(boundedReserve(file, length, 8));
    // Each track entry is an image id and the index of a 2D point within that image, so reordering
    // an image's points2D breaks the tracks.
    for (uint64_t k = 0; k < length; ++k) {
      const uint32_t imageId = take<uint32_t>(file);
      const uint32_t index = take<uint32_t>(file);
      point.track.emplace_back(imageId, index);
    }
    points.push_back(std::move(point));
  }
  return points;
}

void writeCameras(const std::string& path, const Cameras& cameras) {
  ByteWriter out;
  out.put<uint64_t>(cameras.size());
  for (const auto& [id, camera] : cameras) {
    out.put<uint32_t>(id);
    out.put<int32_t>(camera.modelId);
    out.put<uint64_t>(camera.width);
    out.put<uint64_t>(camera.height);
    // No parameter count is stored: a reader derives it from the model id, so params must hold
    // exactly as many values as that model has.
    for (double p : camera.params) out.put<double>(p);
  }
  writeFileAtomically(path, out.bytes);
}

void writeImages(const std::string& path, const std::vector<Image>& images) {
  ByteWriter out;
  out.put<uint64_t>(images.size());
  for (const Image& image : images) {
    out.put<uint32_t>(image.id);
    const depth::Quaternion q = depth::quaternionFromRotation(toMat3(image.rotation));
    out.put<double>(q.w);
    out.put<double>(q.x);
    out.put<double>(q.y);
    out.put<double>(q.z);
    for (double t : image.translation) out.put<double>(t);
    out.put<uint32_t>(image.cameraId);
    out.bytes.insert(out.bytes.end(), image.name.begin(), image.name.end());
    // Ends the name for the reader. A zero byte inside the name would end it early and shift every
    // field after it.
    out.put<uint8_t>(0);
    out.put<uint64_t>(image.points2D.size());
    for (const Point2D& p : image.points2D) {
      out.put<double>(p.x);
      out.put<double>(p.y);
      out.put<int64_t>(p.point3DId);
    }
  }
  writeFileAtomically(path, out.bytes);
}

void writePoints(const std::string& path, const std::vector<Point3D>& points) {
  ByteWriter out;
  // Covers the count and the fixed 51 bytes of each point; every track entry adds 8 more, so the
  // buffer may still grow.
  out.bytes.reserve(8 + 51 * points.size());
  out.put<uint64_t>(points.size());
  for (const Point3D& point : points) {
    out.put<uint64_t>(point.id);
    for (double v : point.xyz) out.put<double>(v);
    for (uint8_t c : point.rgb) out.put<uint8_t>(c);
    out.put<double>(point.error);
    out.put<uint64_t>(point.track.size());
    for (const auto& [imageId, index] : point.track) {
      out.put<uint32_t>(imageId);
      out.put<uint32_t>(index);
    }
  }
  writeFileAtomically(path, out.bytes);
}

void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  // An empty folder left in the file's place would block the rename; it holds nothing to lose.
  const fs::path target = pathFromUtf8(path);
  std::error_code ignored;
  // is_empty is also true for a zero-length file, so the directory test comes first and limits the
  // removal to folders. A folder with contents is left alone, and errors here are ignored because
  // replaceFile follows in any case.
  if (fs::is_directory(target, ignored) && fs::is_empty(target, ignored)) fs::remove(target, ignored);
  replaceFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
              {.suffix = ".part",
               .makeFolder = true,
               .keepFailedWrite = true,
               .writeFailed = "Could not write {path}",
               .renameOperation = "rename"});
}

}  // namespace vesk::model
