#include "core/nimbrel_capture.h"

#include "core/text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace vesk {

std::optional<std::string> NimbrelCapture::Info::slipNote() const {
  if (!recommendation || recommendation->solve != "colmap") return std::nullopt;
  for (const std::string& note : recommendation->notes)
    if (note.size() > 13 && note.find("New from Media") != std::string::npos) return note;
  return "Nimbrel found the phone's tracking slipped during this capture: its poses would train a soft scene.";
}

std::optional<NimbrelCapture::Info> NimbrelCapture::read(const std::string& utf8Folder) {
  nlohmann::json document;
  try {
    std::ifstream in(pathFromUtf8(utf8Folder) / "capture.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    document = nlohmann::json::parse(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const auto format = document.find("format");
  if (format == document.end() || !format->is_string() || format->get<std::string>() != "nimbrel.capture")
    return std::nullopt;

  Info info;
  info.format = "nimbrel.capture";
  const auto advice = document.find("recommendation");
  if (advice != document.end() && advice->is_object()) {
    Recommendation r;
    const auto text = [&](const char* key) -> std::optional<std::string> {
      const auto it = advice->find(key);
      if (it == advice->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (const auto it = advice->find("iterations"); it != advice->end() && it->is_number_integer()) {
      const auto value = it->get<std::int64_t>();
      if (value >= INT32_MIN && value <= INT32_MAX) r.iterations = static_cast<int>(value);
    }
    r.technique = text("technique");
    r.focus = text("focus");
    if (const auto it = advice->find("depthGuidance"); it != advice->end() && it->is_boolean())
      r.depthGuidance = it->get<bool>();
    r.solve = text("solve");
    if (const auto it = advice->find("notes"); it != advice->end() && it->is_array())
      for (const auto& note : *it)
        if (note.is_string()) r.notes.push_back(note.get<std::string>());
    info.recommendation = std::move(r);
  }
  return info;
}

}  // namespace vesk
