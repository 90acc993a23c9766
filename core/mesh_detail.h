#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Kept header-only: the project record stores the detail, and the core layer must not need the
// mesh builders' object files to link.
namespace vesk::gs {

enum class MeshDetail : std::int32_t { Low = 0, Medium = 1, High = 2, Ultra = 3 };

// 0 "low", 2 "high", 3 "ultra", any other value "medium".
inline std::string meshDetailName(MeshDetail detail) {
  switch (detail) {
    case MeshDetail::Low: return "low";
    case MeshDetail::High: return "high";
    case MeshDetail::Ultra: return "ultra";
    default: return "medium";
  }
}

// Exact, case-sensitive.
inline std::optional<MeshDetail> parseMeshDetail(std::string_view text) {
  if (text == "low") return MeshDetail::Low;
  if (text == "medium") return MeshDetail::Medium;
  if (text == "high") return MeshDetail::High;
  if (text == "ultra") return MeshDetail::Ultra;
  return std::nullopt;
}

}  // namespace vesk::gs
