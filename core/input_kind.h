#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Kept header-only: the project record stores the kind, and the core layer must not need the
// ingest step's object files to link.
namespace vesk {

enum class InputKind : std::int32_t {
  Images = 0,
  Video = 1,
  Video360 = 2,
  DualFisheye = 3,
  Photos360 = 4,
  Scan = 5,
};

// The identifier written as an input's "kind": any value but 1..5 gives "images".
inline std::string inputKindId(InputKind kind) {
  switch (kind) {
    case InputKind::Video: return "video";
    case InputKind::Video360: return "video360";
    case InputKind::DualFisheye: return "dualfisheye";
    case InputKind::Photos360: return "photos360";
    case InputKind::Scan: return "scan";
    default: return "images";
  }
}

// Exact, case-sensitive, with the short forms "360" and "fisheye"; an unknown text returns false
// and leaves kind as it was.
inline bool parseInputKind(std::string_view text, InputKind& kind) {
  struct Name { std::string_view text; InputKind kind; };
  static constexpr Name kNames[] = {
      {"images", InputKind::Images},           {"video", InputKind::Video},
      {"video360", InputKind::Video360},       {"360", InputKind::Video360},
      {"dualfisheye", InputKind::DualFisheye}, {"fisheye", InputKind::DualFisheye},
      {"photos360", InputKind::Photos360},     {"scan", InputKind::Scan},
  };
  for (const Name& name : kNames) {
    if (name.text == text) {
      kind = name.kind;
      return true;
    }
  }
  return false;
}

// The name a person reads: "Image folder", "Video", "360 video", "Dual-fisheye 360°",
// "360° photos", "Lidar scan"; any value but 1..5 is an image folder.
inline std::string inputKindName(InputKind kind) {
  switch (kind) {
    case InputKind::Video: return "Video";
    case InputKind::Video360: return "360 video";
    case InputKind::DualFisheye: return "Dual-fisheye 360\xC2\xB0";
    case InputKind::Photos360: return "360\xC2\xB0 photos";
    case InputKind::Scan: return "Lidar scan";
    default: return "Image folder";
  }
}

// By the extension alone (lower-cased, with its dot); the file is not opened.
inline bool isImageFile(std::string_view utf8Path) {
  const std::size_t slash = utf8Path.find_last_of("\\/");
  const std::string_view name = slash == std::string_view::npos ? utf8Path : utf8Path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* known : {".jpg", ".jpeg", ".png", ".bmp", ".tga", ".tif", ".tiff", ".webp", ".heic", ".heif"})
    if (extension == known) return true;
  return false;
}

}  // namespace vesk
