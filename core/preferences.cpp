#include "core/preferences.h"

#include "core/app_folders.h"
#include "core/file_replace.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vesk {
namespace {

constexpr std::size_t kRecentProjects = 10;

using Json = nlohmann::json;

// A key of the wrong type ends the reading; nlohmann's own conversions would let a boolean pass
// for a number, so every type is checked here.
struct WrongType : std::runtime_error {
  WrongType() : std::runtime_error("wrong type") {}
};

void readText(const Json& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_string()) throw WrongType();
  field = it->get<std::string>();
}

void readTexts(const Json& object, const char* key, std::vector<std::string>& field) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_array()) throw WrongType();
  std::vector<std::string> texts;
  for (const Json& item : *it) {
    if (!item.is_string()) throw WrongType();
    texts.push_back(item.get<std::string>());
  }
  field = std::move(texts);
}

void readInteger(const Json& object, const char* key, std::int32_t& field) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_number()) throw WrongType();
  // Only whole numbers in range: casting 1e10 or 1.5 to an int would be undefined or silent.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > INT32_MAX
                                 : it->get<std::int64_t>() < INT32_MIN || it->get<std::int64_t>() > INT32_MAX)
      throw WrongType();
    field = static_cast<std::int32_t>(it->get<std::int64_t>());
    return;
  }
  const double value = it->get<double>();
  if (!(value >= INT32_MIN && value <= INT32_MAX) || value != std::trunc(value)) throw WrongType();
  field = static_cast<std::int32_t>(value);
}

void readFlag(const Json& object, const char* key, bool& field) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_boolean()) throw WrongType();
  field = it->get<bool>();
}

void readNumber(const Json& object, const char* key, float& field) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_number()) throw WrongType();
  const double value = it->get<double>();
  if (!(std::fabs(value) <= std::numeric_limits<float>::max())) throw WrongType();
  field = static_cast<float>(value);
}

}  // namespace

Preferences Preferences::load() {
  Preferences preferences;
  try {
    std::ifstream in(pathFromUtf8(preferencesPath()), std::ios::binary);
    if (!in) return preferences;  // first run
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Json object = Json::parse(text, nullptr, true, false);
    if (!object.is_object()) return preferences;
    readText(object, "colmapPath", preferences.colmapPath);
    readText(object, "ffmpegPath", preferences.ffmpegPath);
    readText(object, "lastDirectory", preferences.lastDirectory);
    readTexts(object, "recentProjects", preferences.recentProjects);
    readInteger(object, "deviceIndex", preferences.deviceIndex);
    readFlag(object, "visualizer", preferences.visualizer);
    readFlag(object, "frameGalleryShowsMasks", preferences.frameGalleryShowsMasks);
    readNumber(object, "uiScale", preferences.uiScale);
    readNumber(object, "textSize", preferences.textSize);
  } catch (const std::exception&) {
    // What was read before the damage stays; the rest keeps its defaults.
  }
  return preferences;
}

void Preferences::save() const {
  Json object = Json::object();  // keys come out in byte order
  object["colmapPath"] = colmapPath;
  object["ffmpegPath"] = ffmpegPath;
  object["lastDirectory"] = lastDirectory;
  object["recentProjects"] = recentProjects;
  object["deviceIndex"] = deviceIndex;
  object["visualizer"] = visualizer;
  object["frameGalleryShowsMasks"] = frameGalleryShowsMasks;
  object["uiScale"] = static_cast<double>(uiScale);
  object["textSize"] = static_cast<double>(textSize);
  // Paths chosen outside (a dialog, a tool's folder) may hold bytes that are not UTF-8.
  const std::string text = object.dump(2, ' ', false, Json::error_handler_t::replace);
  try {
    // Through a file beside it, so that a full disk leaves the old preferences whole.
    replaceFile(preferencesPath(), text, {.suffix = ".tmp", .keepUnrenamed = false});
  } catch (const std::exception&) {
    // Preferences that cannot be saved are not worth stopping the program for.
  }
}

void Preferences::addRecentProject(const std::string& folder) {
  std::erase(recentProjects, folder);
  recentProjects.insert(recentProjects.begin(), folder);
  if (recentProjects.size() > kRecentProjects) recentProjects.resize(kRecentProjects);
}

}  // namespace vesk
