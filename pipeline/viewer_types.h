#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// What the viewer shows; count means points, splats or triangles by kind.
enum class ViewKind : std::uint32_t { None = 0, Sparse = 1, Splats = 2, Training = 3, Mesh = 4 };

// The summary the interface reads; serial grows each time it changes.
struct ViewInfo {
  ViewKind kind = ViewKind::None;
  std::uint64_t count = 0;
  std::string text;  // "sparse point cloud", a file path as given, or the project's name
  std::uint64_t serial = 0;
};

// An image handed to the interface: RGBA8 words with red in the low byte, rows from the top.
struct ViewerFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint64_t serial = 0;
};

}  // namespace vesk
