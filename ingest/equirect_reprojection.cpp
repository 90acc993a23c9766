/*
 * Renders a flat square view by casting one ray per output pixel into the panorama and blending
 * the four panorama pixels around the point it hits. equirectPixel and reprojectEquirect share
 * panoramaUv, so a position computed by one agrees with the picture drawn by the other. The
 * renderer splits the view into row bands, one thread each; the threads only read the panorama and
 * write separate rows, so they need no lock.
 */
#include "ingest/equirect_reprojection.h"

#include "ingest/lens_view_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace vesk {

namespace {

constexpr double kPi = std::numbers::pi;

// Panorama coordinates in 0..1 of view pixel position (px, py); tanHalf = tan(fov / 2).
depth::D2 panoramaUv(const depth::Mat3& rotation, double size, double tanHalf, double px,
                     double py) {
  // Pixel rows grow downward while view y points up, hence the opposite signs. With a 90 degree
  // view of size 512, tanHalf is 1, and position (512, 256) gives the ray (1, 0, -1) before it is
  // scaled to unit length.
  double x = (2.0 * px / size - 1.0) * tanHalf;
  double y = (1.0 - 2.0 * py / size) * tanHalf;
  double z = -1.0;
  const double length = std::sqrt(x * x + y * y + 1.0);
  if (length > 0) {
    x /= length;
    y /= length;
    z /= length;
  }
  const depth::D3 d = rotation.apply({x, y, z});
  // Longitude 0 lands on u = 0.5; with no rotation the ray above is 45 degrees to the right, so u
  // = 0.125 + 0.5 = 0.625. The clamp matters because rounding can push d.y just past 1, where asin
  // returns NaN.
  return {std::atan2(d.x, -d.z) / (2.0 * kPi) + 0.5,
          0.5 - std::asin(std::clamp(d.y, -1.0, 1.0)) / kPi};
}

}  // namespace

depth::Mat3 yawPitchRotation(double yaw, double pitch) {
  // The same turn and tilt as a lens view, with yaw measured the other way round the up axis.
  return lensViewRotation(-yaw, pitch);
}

KnownIntrinsics pinholeForFov(std::int32_t size, double fieldOfView) {
  KnownIntrinsics camera;
  // Dividing by 360 rather than 180 halves the angle while converting it to radians: 90 degrees at
  // size 1000 gives tan(45°) = 1 and a focal length of 500.
  camera.fx = camera.fy = (size * 0.5) / std::tan(fieldOfView * kPi / 360.0);
  camera.cx = camera.cy = size * 0.5;
  camera.cameraModel = "PINHOLE";
  return camera;
}

depth::D2 equirectPixel(const depth::Mat3& rotation, std::int32_t size, double fieldOfView,
                        double x, double y, std::int32_t panoramaWidth,
                        std::int32_t panoramaHeight) {
  const depth::D2 uv = panoramaUv(rotation, size, std::tan(fieldOfView * kPi / 360.0), x, y);
  return {panoramaWidth * uv.x, panoramaHeight * uv.y};
}

unsigned reprojectionThreads(std::int32_t size) {
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, std::min(static_cast<unsigned>(std::max(size, 0) / 32), hardware));
}

gs::RGB8Image reprojectEquirect(const gs::RGB8Image& panorama, const depth::Mat3& rotation,
                                std::int32_t size, double fieldOfView, std::int32_t panoramaRows) {
  gs::RGB8Image view;
  if (size <= 0) return view;
  view.width = view.height = size;
  view.pixels.assign(static_cast<std::size_t>(size) * size * 3, 0);
  const int w = panorama.width;
  const int own = panorama.height;
  const int h = std::max(own, panoramaRows);
  if (w <= 0 || own <= 0) return view;
  static constexpr std::uint8_t kBlack[3] = {0, 0, 0};
  const auto at = [&](int row, int column) {
    return row < own ? panorama.pixels.data() + (static_cast<std::size_t>(row) * w + column) * 3 : kBlack;
  };

  const double tanHalf = std::tan(fieldOfView * kPi / 360.0);
  auto renderRows = [&](int from, int to) {
    for (int y = from; y < to; ++y) {
      std::uint8_t* out = view.pixels.data() + static_cast<std::size_t>(y) * size * 3;
      for (int x = 0; x < size; ++x, out += 3) {
        const depth::D2 uv = panoramaUv(rotation, size, tanHalf, x + 0.5, y + 0.5);
        // Pixel centres sit at half positions, so fx can be -0.5 at the left edge. For w = 4000
        // that gives x0 = -1, xa = 3999 and xb = 0, an even blend across the seam.
        const double fx = w * uv.x - 0.5;
        // Rows do not wrap: past the top or bottom centre, the edge row is repeated.
        const double fy = std::clamp(h * uv.y - 0.5, 0.0, h - 1.0);
        const double x0 = std::floor(fx);
        const double y0 = std::floor(fy);
        const double tx = fx - x0;
        const double ty = fy - y0;
        const int xa = ((static_cast<int>(x0) % w) + w) % w;
        const int xb = (xa + 1) % w;
        const int ya = static_cast<int>(y0);
        const int yb = std::min(ya + 1, h - 1);
        const std::uint8_t* p00 = at(ya, xa);
        const std::uint8_t* p10 = at(ya, xb);
        const std::uint8_t* p01 = at(yb, xa);
        const std::uint8_t* p11 = at(yb, xb);
        for (int c = 0; c < 3; ++c) {
          const double top = p00[c] * (1 - tx) + p10[c] * tx;
          const double bottom = p01[c] * (1 - tx) + p11[c] * tx;
          out[c] = static_cast<std::uint8_t>(std::clamp(std::round(top * (1 - ty) + bottom * ty), 0.0, 255.0));
        }
      }
    }
  };

  const unsigned n = reprojectionThreads(size);
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (unsigned k = 0; k < n; ++k) {
    // Widened before multiplying so the product cannot overflow; neighbouring bands share a bound,
    // so 100 rows on 3 threads split as 0-33, 33-66 and 66-100.
    const int from = static_cast<int>(static_cast<long long>(k) * size / n);
    const int to = static_cast<int>(static_cast<long long>(k + 1) * size / n);
    threads.emplace_back(renderRows, from, to);  // a thread that cannot start throws
  }
  // Must finish before the return, since the bands still write through view.
  threads.clear();  // joins every band
  return view;
}

}  // namespace vesk
