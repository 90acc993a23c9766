/*
 * Reads a COLMAP reconstruction, binary or text, into cameras, images and points, and turns it
 * into camera views. findModel picks the folder, readReconstruction chooses one format and sorts
 * the images by name, and readModelViews joins images to cameras by id. The binary readers go
 * through ModelFile, which keeps position_ in step with the stream; the text readers split lines
 * and parse them with Words. Unknown camera models throw, while image and point lines that do not
 * parse are left out.
 */
#include "files/colmap_model.h"

#include "core/text.h"
#include "files/geometry_kit.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string_view>

namespace vesk::gs::colmap {

// ModelFile copies file bytes straight into integers and doubles without swapping, so a big-endian
// build would load wrong values.
static_assert(std::endian::native == std::endian::little, "model files are little-endian");

namespace {

namespace fs = std::filesystem;

// A double past the float range becomes an infinity instead of an undefined conversion; the
// dataset leaves such points out.
float positionFloat(double value) {
  // NaN fails both comparisons and stays NaN; 1e39 becomes infinity.
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// params is how many doubles a camera of this model stores, which readCamerasBin needs to find the
// next record. A model can be neither perspective nor fisheye, as FULL_OPENCV is.
struct ModelInfo {
  const char* name;
  int params;
  bool perspective;
  bool fisheye;
};

// The position is COLMAP's model id, so OPENCV must stay at index 4. modelInfo and readCamerasTxt
// repeat the last id, 10, and have to change with this table.
constexpr ModelInfo kModels[] = {
    {"SIMPLE_PINHOLE", 3, true, false},         {"PINHOLE", 4, true, false},
    {"SIMPLE_RADIAL", 4, true, false},          {"RADIAL", 5, true, false},
    {"OPENCV", 8, true, false},                 {"OPENCV_FISHEYE", 8, false, true},
    {"FULL_OPENCV", 12, false, false},          {"FOV", 5, false, true},
    {"SIMPLE_RADIAL_FISHEYE", 4, false, true},  {"RADIAL_FISHEYE", 5, false, true},
    {"THIN_PRISM_FISHEYE", 12, false, true},
};

const ModelInfo* modelInfo(std::int32_t modelId) {
  return modelId >= 0 && modelId <= 10 ? &kModels[modelId] : nullptr;
}

// Smallest records on disk, so a count can be checked against the bytes left.
constexpr std::uint64_t kMinImageBytes = 4 + 32 + 24 + 4 + 1 + 8;
// Id 8, position 24, colour 3, error 8 and track length 8 make 51 bytes for a point with an empty
// track. An image needs 73, including the zero byte that ends its name.
constexpr std::uint64_t kMinPointBytes = 8 + 24 + 3 + 8 + 8;

// Caps the reservation, not the reading: a count in the billions with 5100 bytes left reserves
// room for 100 points, and the caller's loop still follows count.
std::uint64_t boundedReserve(std::uint64_t count, const ModelFile& file, std::uint64_t recordBytes) {
  return std::min(count, file.remaining() / recordBytes);
}

bool exists(const std::string& folder, const char* name) {
  std::error_code error;
  return fs::exists(pathFromUtf8(folder) / name, error);
}

// Whitespace-separated words of a text model line, with where each starts and ends.
struct Words {
  // Keeps only a view, so the line must outlive this object and the words taken from it.
  explicit Words(std::string_view line) : line_(line) {}
  // The next word, or empty at the end.
  std::string_view next() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
    const std::size_t begin = at_;
    while (at_ < line_.size() && line_[at_] != ' ' && line_[at_] != '\t') ++at_;
    return line_.substr(begin, at_ - begin);
  }
  std::string_view rest() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
    return line_.substr(at_);
  }
  // Uses up the word even when it returns false. The whole word must parse, so 12abc and
  // out-of-range values fail, and so does the end of the line, which lets callers loop until
  // false.
  template <class T>
  bool number(T& out) {
    const std::string_view word = next();
    if (word.empty()) return false;
    const char* first = word.data();
    if constexpr (std::is_unsigned_v<T>)
      if (*first == '+') ++first;
    const auto result = std::from_chars(first, word.data() + word.size(), out);
    return result.ec == std::errc() && result.ptr == word.data() + word.size();
  }

 private:
  std::string_view line_;
  std::size_t at_ = 0;
};

// readImagesTxt passes keepEmpty because blank lines carry meaning there; comment lines are
// dropped either way. The carriage return is cut first, so a blank line with Windows endings
// counts as blank.
std::vector<std::string> splitLines(const std::string& text, bool keepEmpty) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool comment = !line.empty() && line[0] == '#';
    if (!comment && (keepEmpty || !line.empty())) lines.push_back(std::move(line));
    begin = end + 1;
  }
  return lines;
}

}  // namespace

ModelFile::ModelFile(const std::string& utf8Path) : path_(utf8Path) {
  in_.open(pathFromUtf8(utf8Path), std::ios::binary);
  if (!in_) throw Error("Cannot open " + utf8Path);
  in_.seekg(0, std::ios::end);
  const std::streamoff end = in_.tellg();
  in_.seekg(0, std::ios::beg);
  if (end < 0 || !in_) throw Error("Cannot open " + utf8Path);
  size_ = static_cast<std::uint64_t>(end);
}

void ModelFile::read(void* out, std::size_t bytes) {
  // Refuses an oversized request before touching the stream; the gcount check covers a file that
  // shrank after opening. position_ moves only after a full read.
  if (bytes > remaining()) throw truncatedError(path_);
  in_.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes));
  if (in_.gcount() != static_cast<std::streamsize>(bytes)) throw truncatedError(path_);
  position_ += bytes;
}

std::string ModelFile::readZeroTerminated() {
  std::string text;
  for (;;) {
    const char c = read<char>();
    if (c == '\0') return text;
    text += c;
  }
}

void ModelFile::skip(std::uint64_t bytes) {
  // Stops at the end of the file without throwing, so a caller that must notice a short file
  // checks first, as readPointsBin does.
  position_ += std::min(bytes, remaining());
  in_.seekg(static_cast<std::streamoff>(position_), std::ios::beg);
}

std::uint64_t readCount(ModelFile& file) { return file.read<std::uint64_t>(); }

Error truncatedError(const std::string& path) { return Error("Truncated COLMAP file: " + path); }

std::string readFileText(const std::string& path) {
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) throw Error("Cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> readDataLines(const std::string& path) {
  return splitLines(readFileText(path), false);
}

const char* cameraModelName(std::int32_t modelId) {
  const ModelInfo* info = modelInfo(modelId);
  return info ? info->name : "UNKNOWN";
}

int cameraModelParamCount(std::int32_t modelId) {
  const ModelInfo* info = modelInfo(modelId);
  return info ? info->params : -1;
}

bool CameraModel::intrinsics(double& fx, double& fy, double& cx, double& cy) const {
  switch (modelId) {
    // One shared focal length, then the centre: SIMPLE_RADIAL with 800, 320, 240, 0.1 gives fx =
    // fy = 800, cx = 320, cy = 240. When the result is false, the outputs keep their old values.
    case 0: case 2: case 3: case 8: case 9:
      if (params.size() < 3) return false;
      fx = fy = params[0];
      cx = params[1];
      cy = params[2];
      return true;
    case 1: case 4: case 5: case 6: case 7: case 10:
      if (params.size() < 4) return false;
      fx = params[0];
      fy = params[1];
      cx = params[2];
      cy = params[3];
      return true;
    default:
      return false;
  }
}

void CameraModel::distortionCoefficients(double& k1, double& k2, double& p1, double& p2) const {
  k1 = k2 = p1 = p2 = 0;
  // A missing parameter reads as 0; readCamerasTxt does not compare a line's parameter count with
  // the model's.
  const auto param = [&](std::size_t i) { return i < params.size() ? params[i] : 0.0; };
  // Coefficients follow the intrinsics, so they start at index 3 with one focal length and at 4
  // with two. Models not listed, the fisheye ones among them, report zeros.
  switch (modelId) {
    case 2: k1 = param(3); break;
    case 3: k1 = param(3); k2 = param(4); break;
    case 4: case 6: k1 = param(4); k2 = param(5); p1 = param(6); p2 = param(7); break;
    default: break;
  }
}

bool CameraModel::isFisheye() const {
  const ModelInfo* info = modelInfo(modelId);
  return info && info->fisheye;
}

bool CameraModel::isPerspective() const {
  const ModelInfo* info = modelInfo(modelId);
  return info && info->perspective;
}

std::array<float, 9> Image::rotation() const {
  const depth::Mat3 r = depth::rotationFromQuaternion({qw, qx, qy, qz});
  std::array<float, 9> out{};
  for (int i = 0; i < 3; ++i) {
    out[3 * i + 0] = static_cast<float>(r.rows[i].x);
    out[3 * i + 1] = static_cast<float>(r.rows[i].y);
    out[3 * i + 2] = static_cast<float>(r.rows[i].z);
  }
  return out;
}

// Solves R * c + t = 0, so c is minus the transpose of R times t; R[0], R[3] and R[6] are the
// first column. With no rotation and t = (1, 2, 3) the centre is (-1, -2, -3).
std::array<float, 3> Image::centre() const {
  const std::array<float, 9> R = rotation();
  const float x = static_cast<float>(tx), y = static_cast<float>(ty), z = static_cast<float>(tz);
  return {-(R[0] * x + R[3] * y + R[6] * z), -(R[1] * x + R[4] * y + R[7] * z),
          -(R[2] * x + R[5] * y + R[8] * z)};
}

std::map<std::uint32_t, CameraModel> readCamerasBin(const std::string& path) {
  ModelFile file(path);
  const std::uint64_t count = readCount(file);
  std::map<std::uint32_t, CameraModel> cameras;
  for (std::uint64_t i = 0; i < count; ++i) {
    CameraModel camera;
    camera.id = file.read<std::uint32_t>();
    camera.modelId = file.read<std::int32_t>();
    camera.width = file.read<std::uint64_t>();
    camera.height = file.read<std::uint64_t>();
    const int params = cameraModelParamCount(camera.modelId);
    // Without a parameter count the start of the next camera is unknown, so reading cannot go on.
    if (params < 0) throw Error("Unknown COLMAP camera model id " + std::to_string(camera.modelId));
    camera.params.resize(static_cast<std::size_t>(params));
    file.read(camera.params.data(), camera.params.size() * sizeof(double));
    cameras[camera.id] = std::move(camera);
  }
  return cameras;
}

std::vector<Image> readImagesBin(const std::string& path) {
  ModelFile file(path);
  const std::uint64_t count = readCount(file);
  std::vector<Image> images;
  images.reserve(boundedReserve(count, file, kMinImageBytes));
  for (std::uint64_t i = 0; i < count; ++i) {
    Image image;
    image.id = file.read<std::uint32_t>();
    image.qw = file.read<double>();
    image.qx = file.read<double>();
    image.qy = file.read<double>();
    image.qz = file.read<double>();
    image.tx = file.read<double>();
    image.ty = file.read<double>();
    image.tz = file.read<double>();
    image.cameraId = file.read<std::uint32_t>();
    image.name = file.readZeroTerminated();
    // The 2D points are stepped over, 24 bytes each: two doubles and a 64-bit point id.
    const std::uint64_t points2D = file.read<std::uint64_t>();
    // Checked before multiplying: a corrupt count must not wrap around.
    file.skip(points2D > file.remaining() / 24 ? file.remaining() : points2D * 24);
    images.push_back(std::move(image));
  }
  return images;
}

Points readPointsBin(const std::string& path) {
  ModelFile file(path);
  const std::uint64_t count = readCount(file);
  // The arrays run in parallel: point i has its position and colour at 3 * i to 3 * i + 2 and its
  // track length at views[i].
  Points points;
  const std::uint64_t reserve = boundedReserve(count, file, kMinPointBytes);
  points.positions.reserve(reserve * 3);
  points.colours.reserve(reserve * 3);
  points.views.reserve(reserve);
  for (std::uint64_t i = 0; i < count; ++i) {
    (void)file.read<std::uint64_t>();  // point id
    for (int k = 0; k < 3; ++k) points.positions.push_back(positionFloat(file.read<double>()));
    for (int k = 0; k < 3; ++k) points.colours.push_back(file.read<std::uint8_t>());
    (void)file.read<double>();  // reprojection error
    const std::uint64_t track = file.read<std::uint64_t>();
    // Clamped because the file stores 64 bits; a plain cast would turn 4294967296 into 0.
    points.views.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(track, std::numeric_limits<std::uint32_t>::max())));
    // A track the file cannot hold is damaged, as in the camera solve's reader of this file.
    if (track > file.remaining() / 8) throw truncatedError(path);
    // The product cannot wrap, because the check above bounds track. An entry is a 4-byte image id
    // and a 4-byte 2D point index.
    file.skip(track * 8);
  }
  return points;
}

std::map<std::uint32_t, CameraModel> readCamerasTxt(const std::string& path) {
  std::map<std::uint32_t, CameraModel> cameras;
  for (const std::string& line : readDataLines(path)) {
    Words words(line);
    CameraModel camera;
    std::string_view model;
    if (words.number(camera.id)) model = words.next();
    std::int32_t modelId = -1;
    for (std::int32_t id = 0; id <= 10; ++id)
      if (model == kModels[id].name) modelId = id;
    if (modelId < 0) throw Error("Unknown COLMAP camera model " + std::string(model));
    camera.modelId = modelId;
    // If either size does not parse, both are 0 and there are no parameters; intrinsics then
    // returns false and readModelViews drops the camera's images.
    if (words.number(camera.width) && words.number(camera.height)) {
      double value = 0;
      while (words.number(value)) camera.params.push_back(value);
    } else {
      camera.width = camera.height = 0;
    }
    cameras[camera.id] = std::move(camera);
  }
  return cameras;
}

std::vector<Image> readImagesTxt(const std::string& path) {
  // An image takes two lines, its pose and its 2D points, and the second is blank when it has
  // none. Dropping blank lines here would shift the later pairs.
  std::vector<std::string> lines = splitLines(readFileText(path), true);
  const auto firstData = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
  lines.erase(lines.begin(), firstData);
  std::vector<Image> images;
  // Steps from pose line to pose line; one that does not parse is left out together with its
  // points line, so the pairing holds.
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    Words words(lines[i]);
    Image image;
    if (!(words.number(image.id) && words.number(image.qw) && words.number(image.qx) &&
          words.number(image.qy) && words.number(image.qz) && words.number(image.tx) &&
          words.number(image.ty) && words.number(image.tz) && words.number(image.cameraId)))
      continue;
    image.name = std::string(words.rest());
    if (image.name.empty()) continue;
    images.push_back(std::move(image));
  }
  return images;
}

Points readPointsTxt(const std::string& path) {
  Points points;
  for (const std::string& line : readDataLines(path)) {
    Words words(line);
    std::uint64_t id = 0;
    double x = 0, y = 0, z = 0;
    long long r = 0, g = 0, b = 0;
    // A line that does not parse is left out before anything is appended, which keeps the arrays
    // aligned.
    if (!(words.number(id) && words.number(x) && words.number(y) && words.number(z) &&
          words.number(r) && words.number(g) && words.number(b)))
      continue;
    points.positions.insert(points.positions.end(),
                            {positionFloat(x), positionFloat(y), positionFloat(z)});
    // Only the low 8 bits are kept: 300 becomes 44.
    points.colours.insert(points.colours.end(), {static_cast<std::uint8_t>(r & 0xFF),
                                                 static_cast<std::uint8_t>(g & 0xFF),
                                                 static_cast<std::uint8_t>(b & 0xFF)});
    // After the error, the track: image id and 2D point index per photo.
    double error = 0;
    std::uint32_t views = 0;
    // With 0.5 1 10 2 20 after the colour, the error is 0.5 and there are two views. An incomplete
    // last pair is not counted.
    if (words.number(error)) {
      std::uint64_t image = 0, index = 0;
      while (words.number(image) && words.number(index)) ++views;
    }
    points.views.push_back(views);
  }
  return points;
}

bool hasModel(const std::string& folder) {
  try {
    // Both files must share a format: cameras.bin beside images.txt is no model. Points are not
    // required.
    return (exists(folder, "cameras.bin") && exists(folder, "images.bin")) ||
           (exists(folder, "cameras.txt") && exists(folder, "images.txt"));
  } catch (const std::system_error&) {
    return false;  // a folder text that is not UTF-8 holds no model
  }
}

std::string findModel(const std::string& folder) {
  const fs::path root = pathFromUtf8(folder);
  // The first match wins, so sparse/0 is preferred to files directly in the folder. The root
  // itself covers a folder that already is the model.
  for (const fs::path& candidate : {root / "sparse" / "0", root / "sparse", root, root / "colmap" / "sparse" / "0"}) {
    const std::string text = utf8FromPath(candidate);
    if (hasModel(text)) return text;
  }
  return "";
}

std::string imagesFolder(const std::string& folder) {
  const fs::path images = pathFromUtf8(folder) / "images";
  std::error_code error;
  // Falls back to the folder itself, also when the check ends in an error.
  return fs::is_directory(images, error) ? utf8FromPath(images) : folder;
}

Reconstruction readReconstruction(const std::string& folder, bool withPoints) {
  const fs::path root = pathFromUtf8(folder);
  const auto file = [&](const char* name) { return utf8FromPath(root / name); };
  const auto present = [&](const char* name) { return fs::exists(root / name); };  // throws on odd errors
  Reconstruction model;
  // Binary wins when both formats are complete, and the two are never mixed. A missing points file
  // leaves the points empty.
  if (present("cameras.bin") && present("images.bin")) {
    model.cameras = readCamerasBin(file("cameras.bin"));
    model.images = readImagesBin(file("images.bin"));
    if (withPoints && present("points3D.bin")) model.points = readPointsBin(file("points3D.bin"));
  } else if (present("cameras.txt") && present("images.txt")) {
    model.cameras = readCamerasTxt(file("cameras.txt"));
    model.images = readImagesTxt(file("images.txt"));
    if (withPoints && present("points3D.txt")) model.points = readPointsTxt(file("points3D.txt"));
  } else {
    throw Error("No COLMAP model (cameras + images) in " + folder);
  }
  // Stable, so images with equal names keep their file order.
  std::stable_sort(model.images.begin(), model.images.end(),
                   [](const Image& a, const Image& b) { return a.name < b.name; });
  return model;
}

}  // namespace vesk::gs::colmap

namespace vesk::gs {

// Images whose camera is absent, fisheye or short of parameters are left out, so a view's index
// need not match its image's index. Lens distortion is not carried over.
std::vector<ViewCamera> readModelViews(const std::string& folder) {
  const colmap::Reconstruction model = colmap::readReconstruction(folder, false);
  std::vector<ViewCamera> views;
  for (const colmap::Image& image : model.images) {
    const auto camera = model.cameras.find(image.cameraId);
    if (camera == model.cameras.end() || camera->second.isFisheye()) continue;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    if (!camera->second.intrinsics(fx, fy, cx, cy)) continue;
    ViewCamera view;
    view.width = static_cast<std::int32_t>(camera->second.width);
    view.height = static_cast<std::int32_t>(camera->second.height);
    view.fx = static_cast<float>(fx);
    view.fy = static_cast<float>(fy);
    view.cx = static_cast<float>(cx);
    view.cy = static_cast<float>(cy);
    view.rotation = image.rotation();
    view.translation = {static_cast<float>(image.tx), static_cast<float>(image.ty), static_cast<float>(image.tz)};
    views.push_back(view);
  }
  return views;
}

}  // namespace vesk::gs
