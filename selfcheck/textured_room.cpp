/*
 * Ray-casts a noise-textured box room with two solids in it from cameras whose poses are known
 * exactly. Cameras come from an arc around the block, and each is turned into an image by shooting
 * four rays per pixel and shading the nearest surface. The shade depends on the world position of
 * the hit alone, so views of one point agree on its texture. Nothing is kept between calls, which
 * makes an image a pure function of its camera.
 */
#include "selfcheck/textured_room.h"

#include "core/parallel_for.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace vesk {

namespace {

using depth::D3;

D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 operator*(double s, D3 a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
D3 normalised(D3 a) { return (1.0 / std::sqrt(dot(a, a))) * a; }

// Smooth value noise over space, summed over octaves: rich texture on every surface.
double lattice(int x, int y, int z) {
  // Casting to unsigned lets negative cells and large products wrap modulo 2^32, which is well
  // defined, so the room's negative half hashes as repeatably as the positive one.
  std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u +
                    static_cast<std::uint32_t>(y) * 668265263u +
                    static_cast<std::uint32_t>(z) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<double>((h ^ (h >> 16)) & 0xffffu) / 65535.0;
}

double valueNoise(D3 p) {
  // Floor, not a plain cast: at -0.3 it gives cell -1 and fraction 0.7, where truncation would
  // give cell 0 and a negative fraction.
  const double fx = std::floor(p.x), fy = std::floor(p.y), fz = std::floor(p.z);
  const int x = static_cast<int>(fx), y = static_cast<int>(fy), z = static_cast<int>(fz);
  // The curve has zero slope at 0 and 1, so the noise shows no crease where two cells meet.
  const auto smooth = [](double t) { return t * t * (3.0 - 2.0 * t); };
  const double u = smooth(p.x - fx), v = smooth(p.y - fy), w = smooth(p.z - fz);
  double sum = 0.0;
  for (int corner = 0; corner < 8; ++corner) {
    // The three bits of the index pick the corner: 5 is binary 101, so dx = 1, dy = 0, dz = 1. The
    // eight weights sum to 1, which keeps the result in [0, 1].
    const int dx = corner & 1, dy = (corner >> 1) & 1, dz = (corner >> 2) & 1;
    sum += lattice(x + dx, y + dy, z + dz) * (dx ? u : 1 - u) * (dy ? v : 1 - v) * (dz ? w : 1 - w);
  }
  return sum;
}

double texture(D3 p) {
  double value = 0.0, amplitude = 1.0, frequency = 3.0;
  for (int octave = 0; octave < 4; ++octave) {
    // Subtracting 0.5 centres each octave on zero. The amplitudes 1, 0.6, 0.36 and 0.216 sum to
    // 2.176, so the total can reach 1.088 either way and the final clamp is needed.
    value += amplitude * (valueNoise(frequency * p) - 0.5);
    amplitude *= 0.6;
    frequency *= 2.1;
  }
  return std::clamp(0.5 + 1.3 * value, 0.0, 1.0);
}

// Distance along the ray to an axis-aligned box [lo, hi], from outside (nearest entry) or from
// inside (the exit); -1 when the ray misses it.
double hitBox(D3 origin, D3 direction, D3 lo, D3 hi, bool inside) {
  // Each axis narrows the interval of the ray that lies between its two planes; what remains after
  // three axes is inside the box.
  double enter = -std::numeric_limits<double>::infinity();
  double leave = std::numeric_limits<double>::infinity();
  const double o[3] = {origin.x, origin.y, origin.z}, d[3] = {direction.x, direction.y, direction.z};
  const double l[3] = {lo.x, lo.y, lo.z}, h[3] = {hi.x, hi.y, hi.z};
  for (int a = 0; a < 3; ++a) {
    // A ray parallel to this pair of planes would divide by almost zero. It misses if it starts
    // outside them, and otherwise the axis sets no limit.
    if (std::abs(d[a]) < 1e-12) {
      if (o[a] < l[a] || o[a] > h[a]) return -1.0;
      continue;
    }
    double t0 = (l[a] - o[a]) / d[a], t1 = (h[a] - o[a]) / d[a];
    if (t0 > t1) std::swap(t0, t1);
    enter = std::max(enter, t0);
    leave = std::min(leave, t1);
  }
  if (enter > leave) return -1.0;
  // From outside, an entry at or behind the origin counts as a miss, so a solid behind the camera
  // is not drawn.
  return inside ? leave : (enter > 0 ? enter : -1.0);
}

constexpr std::pair<D3, D3> kRoom{{-5, -3, -5}, {5, 3, 5}};
constexpr std::pair<D3, D3> kSolids[] = {{{-0.7, -0.5, -0.7}, {0.7, 0.9, 0.7}},  // the block
                                         {{1.2, -2.0, 1.0}, {1.6, 3.0, 1.4}}};   // the pillar

}  // namespace

gs::ViewCamera RoomCamera::viewCamera() const {
  gs::ViewCamera camera;
  camera.width = width;
  camera.height = height;
  camera.fx = camera.fy = static_cast<float>(focal);
  // The same centre, width / 2 and height / 2, is subtracted in renderRoom; the two must stay
  // equal or the images no longer fit the cameras handed out.
  camera.cx = static_cast<float>(width / 2.0);
  camera.cy = static_cast<float>(height / 2.0);
  for (int r = 0; r < 3; ++r) {
    const D3& row = pose.rotation.rows[r];
    camera.rotation[3 * r + 0] = static_cast<float>(row.x);
    camera.rotation[3 * r + 1] = static_cast<float>(row.y);
    camera.rotation[3 * r + 2] = static_cast<float>(row.z);
  }
  camera.translation = {static_cast<float>(pose.translation.x),
                        static_cast<float>(pose.translation.y),
                        static_cast<float>(pose.translation.z)};
  return camera;
}

RoomCamera roomCameraLookingAt(const D3& centre, const D3& target) {
  RoomCamera camera;
  camera.centre = centre;
  const D3 forward = normalised(target - centre);
  // Looking along +z this gives right = (1, 0, 0) and down = (0, 1, 0). The view must not be
  // parallel to world y, nor the target equal the centre, since a zero vector would then be
  // normalised.
  const D3 right = normalised(cross({0.0, 1.0, 0.0}, forward));
  const D3 down = cross(forward, right);
  camera.pose.rotation.rows[0] = right;
  camera.pose.rotation.rows[1] = down;
  camera.pose.rotation.rows[2] = forward;
  // Translation is minus the rotated centre, so the camera's own position maps to the origin.
  const D3 t = camera.pose.rotation.apply(centre);
  camera.pose.translation = {-t.x, -t.y, -t.z};
  return camera;
}

std::vector<RoomCamera> roomArc(int count, double radius, double spanRadians) {
  assert(count >= 2);
  std::vector<RoomCamera> cameras;
  for (int i = 0; i < count; ++i) {
    const double along = static_cast<double>(i) / (count - 1);
    // For three cameras over 1 radian the angles are -0.5, 0 and 0.5, while y goes -0.2, -0.6,
    // -1.0, which is upward because y points down.
    const double angle = -spanRadians / 2 + spanRadians * along;
    const D3 centre{radius * std::sin(angle), -0.2 - 0.8 * along, -radius * std::cos(angle)};
    cameras.push_back(roomCameraLookingAt(centre, {0.0, 0.1, 0.0}));
  }
  return cameras;
}

gs::RGB8Image renderRoom(const RoomCamera& camera) {
  const int width = camera.width, height = camera.height;
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  const depth::Mat3 toWorld = camera.pose.rotation.transposed();
  // A row writes only its own pixels, so rows need no lock and may finish in any order.
  parallelFor(static_cast<std::uint64_t>(height), [&](std::uint64_t rowIndex) {
    const int row = static_cast<int>(rowIndex);
    for (int column = 0; column < width; ++column) {
      double sum = 0.0;
      for (int s = 0; s < 4; ++s) {
        // The two bits of s place the samples at 0.25 and 0.75 of the pixel in each direction.
        const double u = column + 0.25 + 0.5 * (s & 1), v = row + 0.25 + 0.5 * (s >> 1);
        const D3 ray = normalised(toWorld.apply({(u - width / 2.0) / camera.focal,
                                                 (v - height / 2.0) / camera.focal, 1.0}));
        // The camera must stand inside the room: the exit from the room's box is then a positive
        // distance, and a solid replaces it only when nearer.
        double t = hitBox(camera.centre, ray, kRoom.first, kRoom.second, true);
        for (const auto& [lo, hi] : kSolids) {
          const double near = hitBox(camera.centre, ray, lo, hi, false);
          if (near > 0 && near < t) t = near;
        }
        sum += texture(camera.centre + t * ray);
      }
      const auto grey = static_cast<std::uint8_t>(std::lround(255.0 * sum / 4.0));
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(row) * width + column) * 3];
      p[0] = grey;
      // Green and blue are fixed functions of grey and stay in range: grey 255 gives (255, 234,
      // 128), grey 0 gives (0, 30, 255).
      p[1] = static_cast<std::uint8_t>(grey * 0.8 + 30);
      p[2] = static_cast<std::uint8_t>(255 - grey / 2);
    }
  });
  return image;
}

}  // namespace vesk
