/*
 * Reads a phone capture's JSON files into optional values and finds a scene's upward direction
 * from the phone's poses. frameUps locates each capture folder through read and stores a matched
 * photo's up vector under two names. That map goes to sceneUp together with rotations into the
 * model's axes, and the frames whose names match are averaged. The functions share no state.
 */
#include "core/nimbrel_capture.h"

#include "core/text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk {

namespace {

std::optional<nlohmann::json> parseFile(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> NimbrelCapture::optionalString(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int> NimbrelCapture::optionalInt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (!it->is_number()) return std::nullopt;
  // Truncation comes before the range check, so 7.9 gives 7, -7.9 gives -7 and 2147483647.5 still
  // fits. 3e9 is left absent, since casting a double outside int's range is undefined.
  const double value = std::trunc(it->get<double>());
  if (!(value >= INT32_MIN && value <= INT32_MAX)) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<bool> NimbrelCapture::optionalBool(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> NimbrelCapture::Info::slipNote() const {
  if (!recommendation || recommendation->solve != "colmap") return std::nullopt;
  for (const std::string& note : recommendation->notes)
    if (note.find("New from Media") != std::string::npos) return note;
  return "Nimbrel found the phone's tracking slipped during this capture: its poses would train a soft scene.";
}

std::optional<NimbrelCapture::Info> NimbrelCapture::read(const std::string& utf8Folder) {
  std::filesystem::path file;
  try {
    file = pathFromUtf8(utf8Folder) / "capture.json";
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const std::optional<nlohmann::json> document = parseFile(file);
  if (!document || !document->is_object()) return std::nullopt;
  // A missing or non-string format is an empty optional, which never equals the text, so it is
  // refused too.
  if (optionalString(*document, "format") != "nimbrel.capture") return std::nullopt;

  Info info;
  info.format = "nimbrel.capture";
  info.kind = optionalString(*document, "kind");
  info.mode = optionalString(*document, "mode");
  info.posed = optionalBool(*document, "posed");
  info.depthFrameCount = optionalInt(*document, "depthFrameCount");
  const auto advice = document->find("recommendation");
  if (advice != document->end() && advice->is_object()) {
    Recommendation r;
    r.iterations = optionalInt(*advice, "iterations");
    r.technique = optionalString(*advice, "technique");
    r.focus = optionalString(*advice, "focus");
    r.depthGuidance = optionalBool(*advice, "depthGuidance");
    r.solve = optionalString(*advice, "solve");
    if (const auto it = advice->find("notes"); it != advice->end() && it->is_array())
      for (const auto& note : *it)
        if (note.is_string()) r.notes.push_back(note.get<std::string>());
    info.recommendation = std::move(r);
  }
  return info;
}

std::map<std::string, NimbrelCapture::Up> NimbrelCapture::frameUps(const std::vector<std::string>& inputs,
                                                                   const ImageLister& listImages) {
  std::map<std::string, Up> ups;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::string folder;
    try {
      const std::filesystem::path input = pathFromUtf8(inputs[k]);
      // The input itself is tried first, then its parent, so adding the images folder or video.mov
      // inside a capture still finds the capture.
      for (const std::filesystem::path& candidate : {input, input.parent_path()})
        if (read(utf8FromPath(candidate))) {
          folder = utf8FromPath(candidate);
          break;
        }
    } catch (const std::system_error&) {
    }
    if (folder.empty()) continue;
    const std::optional<nlohmann::json> poses = parseFile(pathFromUtf8(folder) / "poses.json");
    if (!poses) continue;
    // Collected apart from ups, so that an exception halfway through the file leaves none of its
    // poses behind.
    std::map<std::string, Up> local;
    try {
      const auto take = [&](const nlohmann::json& element) {
        const nlohmann::json& columns = element.at("pose").at("columns");
        // A pose without sixteen entries skips just this element; a missing key or a non-number
        // throws and drops the whole file.
        if (!columns.is_array() || columns.size() != 16) return;
        const auto number = [&](std::size_t i) {
          if (!columns[i].is_number()) throw std::runtime_error("not a number");
          return columns[i].get<double>();
        };
        // With the matrix stored column after column, entries 1, 5 and 9 are the second row of its
        // rotation: the phone world's y axis along the camera's x, y and z. An unrotated camera
        // gives 0, 1, 0.
        local[element.at("name").get<std::string>()] = {number(1), number(5), number(9)};
      };
      if (poses->is_array() || poses->is_object())
        for (const auto& element : *poses) take(element);
    } catch (const std::exception&) {
      continue;  // a malformed poses.json gives this input nothing
    }
    char prefix[32] = "";
    // k counts skipped inputs too, and j below counts images without a pose, so the numbers follow
    // the full lists: the fifth image of the second input becomes s02/f00005.jpg.
    if (inputs.size() >= 2) std::snprintf(prefix, sizeof prefix, "s%02zu/", k + 1);
    const std::vector<std::string> images = listImages(inputs[k]);
    for (std::size_t j = 0; j < images.size(); ++j) {
      const auto it = local.find(fileNameOf(images[j]));
      if (it == local.end()) continue;
      char frame[64];
      std::snprintf(frame, sizeof frame, "%sf%05zu.jpg", prefix, j + 1);
      ups[it->first] = it->second;
      ups[frame] = it->second;
    }
  }
  return ups;
}

std::optional<NimbrelCapture::Up> NimbrelCapture::sceneUp(
    const std::vector<std::pair<std::string, std::array<double, 9>>>& frames, const std::map<std::string, Up>& ups) {
  double sum[3] = {0, 0, 0};
  int n = 0;
  for (const auto& [name, m] : frames) {
    const auto it = ups.find(name);
    if (it == ups.end()) continue;
    const Up& u = it->second;
    const double w[3] = {m[0] * u[0] + m[1] * u[1] + m[2] * u[2], m[3] * u[0] + m[4] * u[1] + m[5] * u[2],
                         m[6] * u[0] + m[7] * u[1] + m[8] * u[2]};
    const double length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // Drops vectors too short to have a direction, and NaN, which fails the comparison; they don't
    // count towards n.
    if (!(length > 1e-9)) continue;
    for (int i = 0; i < 3; ++i) sum[i] += w[i] / length;
    ++n;
  }
  const double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
  // Unit vectors that all agree sum to length n, a ratio of 1 that falls as they spread. Two
  // frames along y and one along x give sqrt(5) / 3, about 0.75, which is refused. Testing n first
  // avoids dividing by zero.
  if (n <= 2 || !(length / n > 0.9)) return std::nullopt;
  return Up{sum[0] / length, sum[1] / length, sum[2] / length};
}

}  // namespace vesk
