/*
 * Reads the images and points of a COLMAP folder into maps or a list, and writes new points back
 * into it. A reader takes the binary file when it exists and falls back to the text one. Binary
 * files are loaded whole and walked with bounds checks, so a short one ends in truncatedError.
 * Both adding functions number new points through nextPointId, which reads the stored points
 * again. Binary changes are built completely in memory before writeModelFile puts them in place,
 * while text points are appended directly.
 */
#include "files/colmap_observations.h"

#include "platform/error.h"
#include "core/file_replace.h"
#include "core/text.h"
#include "files/colmap_model.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <system_error>

namespace vesk::gs::colmap {

namespace {

namespace fs = std::filesystem;

std::string fileIn(const std::string& folder, const char* name) {
  return utf8FromPath(pathFromUtf8(folder) / name);
}

// The error-code overload makes a failed lookup count as a missing file instead of throwing.
bool isFile(const std::string& path) {
  std::error_code ignored;
  return fs::exists(pathFromUtf8(path), ignored);
}

// Bounds-checked reads from a whole file in memory.
class Cursor {
 public:
  // Both arguments are kept as references, so the strings must outlive the cursor; the readers
  // hold them as locals beside it.
  Cursor(const std::string& bytes, const std::string& path) : bytes_(bytes), path_(path) {}

  template <typename T>
  T take() {
    need(sizeof(T));
    T value;
    // Fields are packed without alignment, so the bytes are copied out rather than read through a
    // cast pointer.
    std::memcpy(&value, bytes_.data() + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
  }
  void skip(uint64_t size) {
    need(size);
    position_ += size;
  }
  void skipName() {
    while (take<char>() != '\0') {
    }
  }
  // How many records of at least recordBytes each the rest of the file could hold.
  uint64_t bound(uint64_t count, uint64_t recordBytes) const {
    // Limits a reserve to what the bytes can back: a count of 1000000 with 240 bytes left and
    // 24-byte records gives 10, so a corrupt count can't cause a huge allocation.
    return std::min(count, (bytes_.size() - position_) / recordBytes);
  }
  size_t position() const { return position_; }

 private:
  void need(uint64_t size) const {
    // position_ never passes the end, so this subtraction can't wrap, whereas position_ + size
    // could for a huge size.
    if (size > bytes_.size() - position_) throw truncatedError(path_);
  }
  const std::string& bytes_;
  const std::string& path_;
  size_t position_ = 0;
};

// Neither load nor store checks bounds; addPointsBinary tests the sizes before it uses an offset.
template <typename T>
T load(const std::string& bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

template <typename T>
void store(std::string& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

template <typename T>
void append(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Through path + ".part"; a failed rename is the file-system error of "rename".
void writeModelFile(const std::string& path, const std::string& bytes) {
  replaceFile(path, bytes,
              {.suffix = ".part",
               .keepFailedWrite = true,
               .openFailed = "Could not write {temporary}",
               .writeFailed = "Could not write {temporary}",
               .renameOperation = "cannot rename"});
}

// The lines of images.txt: comments dropped, empty lines kept (an image without 2D points has
// an empty second line), leading empty lines dropped.
std::vector<std::string> imageTextLines(std::istream& in) {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // The carriage return goes first, so that a blank line with a Windows line end still counts as
    // empty below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty() && lines.empty()) continue;
    lines.push_back(line);
  }
  return lines;
}

bool parseU32(std::istream& in, uint32_t& value) {
  // Read wide and then range-checked, so 4294967296 is refused rather than cut to 0. A "-1" wraps
  // to the largest 64-bit value and is refused too.
  uint64_t wide = 0;
  if (!(in >> wide) || wide > std::numeric_limits<uint32_t>::max()) return false;
  value = static_cast<uint32_t>(wide);
  return true;
}

uint64_t nextPointId(const std::string& folder) {
  const PointPositions existing = readPoints(folder);
  // The map is ordered by id, so its last key is the greatest: ids 3 and 7 give 8, and a model
  // without points starts at 1.
  return existing.empty() ? 1 : std::max<uint64_t>(existing.rbegin()->first + 1, 1);
}

}  // namespace

Observations readImages(const std::string& folder) {
  Observations result;
  const std::string binPath = fileIn(folder, "images.bin");
  if (isFile(binPath)) {
    const std::string bytes = readFileText(binPath);
    Cursor in(bytes, binPath);
    const uint64_t count = in.take<uint64_t>();
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t id = in.take<uint32_t>();
      // Four quaternion and three translation doubles plus the 4-byte camera id: 7 * 8 + 4 = 60.
      in.skip(60);
      in.skipName();
      // Created before the points are read, so an image without linked points still gets an empty
      // entry.
      std::vector<Observation>& entry = result[id];
      const uint64_t points = in.take<uint64_t>();
      entry.reserve(in.bound(points, 24));
      for (uint64_t k = 0; k < points; ++k) {
        Observation o;
        o.x = in.take<double>();
        o.y = in.take<double>();
        o.point3DId = in.take<int64_t>();
        // 2D points without a 3D point are dropped, so a position in this vector is not the point
        // index that tracks use.
        if (o.point3DId >= 0) entry.push_back(o);
      }
    }
    return result;
  }
  const std::string txtPath = fileIn(folder, "images.txt");
  std::ifstream text(pathFromUtf8(txtPath));
  if (!text) throw Error("No images.bin or images.txt in " + folder);
  const std::vector<std::string> lines = imageTextLines(text);
  // Lines go in pairs, the image and then its 2D points; a last line without a partner is left
  // out.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    std::istringstream head(lines[i]);
    uint32_t id = 0;
    if (!parseU32(head, id)) continue;
    std::vector<Observation>& entry = result[id];
    std::istringstream points(lines[i + 1]);
    Observation o;
    while (points >> o.x >> o.y >> o.point3DId)
      if (o.point3DId >= 0) entry.push_back(o);
  }
  return result;
}

PointPositions readPoints(const std::string& folder) {
  PointPositions result;
  const std::string binPath = fileIn(folder, "points3D.bin");
  if (isFile(binPath)) {
    const std::string bytes = readFileText(binPath);
    Cursor in(bytes, binPath);
    const uint64_t count = in.take<uint64_t>();
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t id = in.take<uint64_t>();
      std::array<double, 3> xyz;
      for (double& v : xyz) v = in.take<double>();
      // Three colour bytes and the 8-byte error.
      in.skip(11);
      const uint64_t length = in.take<uint64_t>();
      // Without this test a length of 2^61 would make 8 * length wrap to 0, and the skip would
      // pass without moving.
      if (length > std::numeric_limits<uint64_t>::max() / 8) throw truncatedError(binPath);
      in.skip(8 * length);
      result[id] = xyz;
    }
    return result;
  }
  const std::string txtPath = fileIn(folder, "points3D.txt");
  // A missing points file means no points, unlike readImages, which throws when it finds no images
  // file.
  if (!isFile(txtPath)) return result;
  for (const std::string& line : readDataLines(txtPath)) {
    std::istringstream in(line);
    uint64_t id = 0;
    std::array<double, 3> xyz;
    if (in >> id >> xyz[0] >> xyz[1] >> xyz[2]) result[id] = xyz;
  }
  return result;
}

std::vector<PointRecord> readPointList(const std::string& folder) {
  std::vector<PointRecord> result;
  const std::string binPath = fileIn(folder, "points3D.bin");
  if (isFile(binPath)) {
    const std::string bytes = readFileText(binPath);
    Cursor in(bytes, binPath);
    const uint64_t count = in.take<uint64_t>();
    // The smallest record is 51 bytes: id 8, position 24, colour 3, error 8 and track length 8.
    result.reserve(in.bound(count, 51));
    for (uint64_t i = 0; i < count; ++i) {
      in.take<uint64_t>();
      PointRecord p;
      p.x = in.take<double>();
      p.y = in.take<double>();
      p.z = in.take<double>();
      p.r = in.take<uint8_t>();
      p.g = in.take<uint8_t>();
      p.b = in.take<uint8_t>();
      p.error = in.take<double>();
      const uint64_t length = in.take<uint64_t>();
      p.track.reserve(in.bound(length, 8));
      for (uint64_t k = 0; k < length; ++k) {
        const uint32_t image = in.take<uint32_t>();
        const uint32_t index = in.take<uint32_t>();
        p.track.emplace_back(image, index);
      }
      result.push_back(std::move(p));
    }
    return result;
  }
  const std::string txtPath = fileIn(folder, "points3D.txt");
  if (!isFile(txtPath)) return result;
  for (const std::string& line : readDataLines(txtPath)) {
    std::istringstream in(line);
    uint64_t id = 0;
    // Extracting into a uint8_t would read one character, not a number, so colours go through a
    // wider type and keep their low byte.
    long long r = 0, g = 0, b = 0;
    PointRecord p;
    if (!(in >> id >> p.x >> p.y >> p.z >> r >> g >> b >> p.error)) continue;
    p.r = static_cast<uint8_t>(r & 0xFF);
    p.g = static_cast<uint8_t>(g & 0xFF);
    p.b = static_cast<uint8_t>(b & 0xFF);
    // Pairs are taken until one fails to parse, so a trailing image id without an index is
    // dropped.
    uint32_t image = 0, index = 0;
    while (parseU32(in, image) && parseU32(in, index)) p.track.emplace_back(image, index);
    result.push_back(std::move(p));
  }
  return result;
}

int addPointsBinary(const std::string& folder, const std::vector<PointRecord>& points) {
  if (points.empty()) return 0;
  const std::string imagesPath = fileIn(folder, "images.bin");
  const std::string pointsPath = fileIn(folder, "points3D.bin");
  if (!isFile(imagesPath) || !isFile(pointsPath))
    throw Error("No binary model to add points to in " + folder);

  // Where each image's 2D points start, and how many it has.
  std::string images = readFileText(imagesPath);
  // Image id to the byte offset of its first 2D point and the number of them. The offsets stay
  // valid because images is only overwritten in place, never resized.
  std::map<uint32_t, std::pair<size_t, uint64_t>> index;
  {
    if (images.size() < 8) throw truncatedError(imagesPath);
    const uint64_t count = load<uint64_t>(images, 0);
    size_t at = 8;
    for (uint64_t i = 0; i < count; ++i) {
      if (images.size() - at < 4) throw truncatedError(imagesPath);
      const uint32_t id = load<uint32_t>(images, at);
      if (images.size() - at < 64) throw truncatedError(imagesPath);
      const size_t nameEnd = images.find('\0', at + 64);
      // After the name must come its zero byte and the 8-byte point count, 9 bytes together.
      if (nameEnd == std::string::npos || images.size() - nameEnd < 9)
        throw truncatedError(imagesPath);
      const uint64_t m = load<uint64_t>(images, nameEnd + 1);
      const size_t first = nameEnd + 9;
      // Dividing avoids an overflow of 24 * m, and passing here means that every slot computed
      // below lies inside the file.
      if (m > (images.size() - first) / 24) throw truncatedError(imagesPath);
      index[id] = {first, m};
      at = first + static_cast<size_t>(24 * m);
    }
  }
  std::string pointsFile = readFileText(pointsPath);
  if (pointsFile.size() < 8) throw truncatedError(pointsPath);
  const uint64_t existing = load<uint64_t>(pointsFile, 0);

  uint64_t nextId = nextPointId(folder);
  int added = 0;
  for (const PointRecord& p : points) {
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    std::vector<size_t> slots;  // where each kept 2D point's 3D point id lies
    for (const auto& [image, point] : p.track) {
      const auto found = index.find(image);
      if (found == index.end() || point >= found->second.second) continue;
      // A 2D point is x, y and the 3D point id, so the id lies 16 bytes in: with first = 100,
      // point 2 has its slot at 100 + 48 + 16 = 164.
      const size_t slot = found->second.first + static_cast<size_t>(point) * 24 + 16;
      // Only -1 marks a free 2D point. Ids are stored in images as points are accepted, so an
      // earlier point in the list takes a shared 2D point from a later one.
      if (load<int64_t>(images, slot) != -1) continue;
      kept.emplace_back(image, point);
      slots.push_back(slot);
    }
    // Nothing has been changed for this point yet, so dropping it here leaves no stray links and
    // uses up no id.
    if (kept.size() < 2) continue;
    for (size_t slot : slots) store<int64_t>(images, slot, static_cast<int64_t>(nextId));
    append<uint64_t>(pointsFile, nextId);
    append<double>(pointsFile, p.x);
    append<double>(pointsFile, p.y);
    append<double>(pointsFile, p.z);
    append<uint8_t>(pointsFile, p.r);
    append<uint8_t>(pointsFile, p.g);
    append<uint8_t>(pointsFile, p.b);
    append<double>(pointsFile, p.error);
    append<uint64_t>(pointsFile, kept.size());
    for (const auto& [image, point] : kept) {
      append<uint32_t>(pointsFile, image);
      append<uint32_t>(pointsFile, point);
    }
    ++nextId;
    ++added;
  }
  if (added == 0) return 0;
  // The records were only appended, so the leading count has to be raised to cover them.
  store<uint64_t>(pointsFile, 0, existing + static_cast<uint64_t>(added));
  writeModelFile(pointsPath, pointsFile);
  writeModelFile(imagesPath, images);
  return added;
}

void addPoints(const std::string& folder, const std::vector<double>& positions,
               const std::vector<uint8_t>& colours) {
  const size_t count = positions.size() / 3;
  if (count == 0) return;
  if (colours.size() < 3 * count)
    throw Error("Every added point needs a colour: " + std::to_string(count) + " points, " +
                std::to_string(colours.size() / 3) + " colours.");
  uint64_t id = nextPointId(folder);
  const std::string binPath = fileIn(folder, "points3D.bin");
  const std::string txtPath = fileIn(folder, "points3D.txt");

  // Text is extended only when no binary file exists, because the readers would prefer the binary
  // one. With neither present, a new binary file is made.
  if (!isFile(binPath) && isFile(txtPath)) {
    std::ofstream out(pathFromUtf8(txtPath), std::ios::app);
    // 17 significant digits let a double survive the trip through text unchanged.
    out << std::setprecision(17);
    for (size_t i = 0; i < count; ++i, ++id) {
      out << id << ' ' << positions[3 * i] << ' ' << positions[3 * i + 1] << ' '
          << positions[3 * i + 2] << ' ' << int(colours[3 * i]) << ' ' << int(colours[3 * i + 1])
          << ' ' << int(colours[3 * i + 2]) << " 0\n";
    }
    // Flushing brings out buffered write errors before the stream is tested.
    out.flush();
    if (!out) throw Error("Could not add points to " + txtPath);
    return;
  }

  uint64_t oldCount = 0;
  std::string oldRecords;
  if (isFile(binPath)) {
    std::ifstream in(pathFromUtf8(binPath), std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&oldCount), 8)) throw Error("Could not read " + binPath);
    std::ostringstream rest;
    // The old records are carried over as raw bytes, without parsing. If none follow the count,
    // only rest gets a fail bit, which is not tested, so an empty model passes.
    rest << in.rdbuf();
    if (in.bad()) throw Error("Could not read " + binPath);
    oldRecords = rest.str();
  }
  std::string bytes;
  bytes.reserve(8 + oldRecords.size() + count * 51);
  append<uint64_t>(bytes, oldCount + count);
  bytes += oldRecords;
  for (size_t i = 0; i < count; ++i, ++id) {
    append<uint64_t>(bytes, id);
    for (int k = 0; k < 3; ++k) append<double>(bytes, positions[3 * i + k]);
    for (int k = 0; k < 3; ++k) append<uint8_t>(bytes, colours[3 * i + k]);
    // Zero error and a zero track length mark the point as unobserved.
    append<double>(bytes, 0.0);
    append<uint64_t>(bytes, 0);
  }
  writeModelFile(binPath, bytes);
}

}  // namespace vesk::gs::colmap
