/*
 * Renders pinhole views from an equirectangular picture by working backwards: each view pixel
 * becomes a ray, the ray a picture position, and the position a blend of four pixels. The
 * single-position lookup shares the same mapping, so its coordinates agree with the rendered
 * views.
 */
#include "scan/panorama_projection.h"

#include "core/parallel_for.h"

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

depth::D2 sampleAt(const depth::Mat3& m, int size, double s, double x, double y) {
  // Maps 0..size to -s..s and flips y, since rows count downwards. For 90 degrees s is tan 45 = 1,
  // so the edges lie at 45 degrees.
  depth::D3 ray{(2 * x / size - 1) * s, (1 - 2 * y / size) * s, -1};
  const double length = std::sqrt(ray.x * ray.x + ray.y * ray.y + ray.z * ray.z);
  ray = {ray.x / length, ray.y / length, ray.z / length};
  const depth::D3 d = m.apply(ray);
  return {std::atan2(d.x, -d.z) / (2 * M_PI) + 0.5, 0.5 - std::asin(std::clamp(d.y, -1.0, 1.0)) / M_PI};
}

}  // namespace

depth::D2 panoramaPixel(const depth::Mat3& m, int size, double fov, double x, double y, int width, int height) {
  const depth::D2 uv = sampleAt(m, size, std::tan(fov * M_PI / 360.0), x, y);
  return {uv.x * width, uv.y * height};
}

gs::RGB8Image panoramaViewImage(const gs::RGB8Image& picture, const depth::Mat3& m, int size, double fov) {
  gs::RGB8Image view;
  view.width = view.height = size;
  view.pixels.assign(static_cast<std::size_t>(size) * size * 3, 0);
  if (picture.width <= 0 || picture.height <= 0) return view;
  const double s = std::tan(fov * M_PI / 360.0);
  const int w = picture.width, h = picture.height;
  // Blocks of 32 rows, rounded up: size 100 makes 4, the last with 4 rows. Blocks write separate
  // rows and need no lock.
  const std::uint64_t blocks = static_cast<std::uint64_t>((size + 31) / 32);
  parallelFor(blocks, [&](std::uint64_t block) {
    for (int y = static_cast<int>(block) * 32; y < std::min(size, static_cast<int>(block) * 32 + 32); ++y)
      for (int x = 0; x < size; ++x) {
        const depth::D2 uv = sampleAt(m, size, s, x + 0.5, y + 0.5);
        const double px = uv.x * w - 0.5, py = std::clamp(uv.y * h - 0.5, 0.0, h - 1.0);
        const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
        const double fx = px - x0, fy = py - y0;
        // At the left edge px can be -0.5, so x0 is -1; it wraps to column w - 1 and blends with
        // column 0 across the seam.
        const int xa = ((x0 % w) + w) % w, xb = (xa + 1) % w, ya = y0, yb = std::min(y0 + 1, h - 1);
        for (int c = 0; c < 3; ++c) {
          const auto at = [&](int xx, int yy) { return picture.pixels[(static_cast<std::size_t>(yy) * w + xx) * 3 + c]; };
          const double v = (at(xa, ya) * (1 - fx) + at(xb, ya) * fx) * (1 - fy) + (at(xa, yb) * (1 - fx) + at(xb, yb) * fx) * fy;
          view.pixels[(static_cast<std::size_t>(y) * size + x) * 3 + c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
        }
      }
  });
  return view;
}

}  // namespace vesk
