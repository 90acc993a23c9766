/*
 * Finds the point a set of cameras looks at and the ball around it that training favours.
 * focusRegionOfViews makes one ray per camera, and findFocusRegion solves for the point with the
 * least squared distance to the rays, then rejects it unless the views really surround it. The
 * sparse points only adjust the target share afterwards. Sums and medians run in double precision;
 * the resulting region is stored mostly in floats.
 */
#include "gs/train/focus_region.h"

#include <algorithm>
#include <cmath>

namespace vesk::gs {
namespace {

using Vec3d = std::array<double, 3>;
using Mat3d = std::array<std::array<double, 3>, 3>;

double det3(const Mat3d& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

bool finite3(const Vec3d& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Median at index n / 2 of an ascending order in which NaN sorts last, so std::sort always
// sees a strict weak order.
double medianNaNLast(std::vector<double> values) {
  std::sort(values.begin(), values.end(), [](double a, double b) {
    return !std::isnan(a) && (std::isnan(b) || a < b);
  });
  // Needs a non-empty list. An even count takes the upper middle value: index 2 of 4.
  return values[values.size() / 2];
}

}  // namespace

float FocusRegion::weight(float x, float y, float z) const {
  const float dx = x - centre[0], dy = y - centre[1], dz = z - centre[2];
  const float g = std::sqrt(dx * dx + dy * dy + dz * dz);
  // h runs from 0 at the radius to 1 at 1.5 times it, and the return value is a falling
  // smoothstep. At 1.25 times the radius h is 0.5 and the weight is 1 - 2·0.25 = 0.5.
  const float h = std::clamp((g / std::max(1e-12f, radius) - 1.0f) * 2.0f, 0.0f, 1.0f);
  return 1.0f - (3.0f - 2.0f * h) * h * h;
}

std::uint64_t FocusRegion::countInside(const float* xyz, std::size_t count) const {
  const float r2 = radius * radius;
  std::uint64_t inside = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const float dx = xyz[3 * i] - centre[0], dy = xyz[3 * i + 1] - centre[1],
                dz = xyz[3 * i + 2] - centre[2];
    if (dx * dx + dy * dy + dz * dz <= r2) ++inside;
  }
  return inside;
}

std::optional<FocusRegion> findFocusRegion(const std::vector<FocusRay>& rays, float sizeFactor) {
  if (rays.size() < 3) return std::nullopt;
  Mat3d m{};
  Vec3d b{};
  std::vector<std::pair<Vec3d, Vec3d>> kept;
  for (const FocusRay& ray : rays) {
    // A broken pose would turn the whole sum into NaN; it says nothing about the others.
    if (!finite3(ray.start) || !finite3(ray.direction)) continue;
    const Vec3d& c = ray.start;
    Vec3d d = ray.direction;
    const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A finite direction can still overflow when squared, so the length is tested as well.
    if (l == 0.0 || !std::isfinite(l)) continue;
    for (double& v : d) v /= l;
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) {
        // Entry of I - d·dᵀ, which removes the part along the ray. Summing these matrices into m,
        // and their products with the ray starts into b, gives the normal equations m·x = b.
        const double p = (r == k ? 1.0 : 0.0) - d[r] * d[k];
        m[r][k] += p;
        b[r] += p * c[k];
      }
    }
    kept.emplace_back(c, d);
  }
  if (kept.size() < 3) return std::nullopt;

  const double det = det3(m);
  // Parallel rays leave m singular, with no single closest point. The negated comparison also
  // rejects a NaN determinant.
  if (!(std::abs(det) > 1e-9)) return std::nullopt;
  Vec3d x{};
  // Cramer's rule: coordinate i is the determinant of m with column i replaced by b, divided by
  // det.
  for (int i = 0; i < 3; ++i) {
    Mat3d mi = m;
    for (int r = 0; r < 3; ++r) mi[r][i] = b[r];
    x[i] = det3(mi) / det;
  }
  if (!finite3(x)) return std::nullopt;

  const std::size_t n = kept.size();
  std::vector<double> distances, offAxis;
  distances.reserve(n);
  offAxis.reserve(n);
  std::size_t toward = 0;
  for (const auto& [c, d] : kept) {
    const Vec3d v{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
    distances.push_back(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    // d has unit length, so this is the signed distance along the ray; it is positive when the
    // point lies in front of the camera.
    const double along = v[0] * d[0] + v[1] * d[1] + v[2] * d[2];
    if (along > 0.0) ++toward;
    const Vec3d off{v[0] - along * d[0], v[1] - along * d[1], v[2] - along * d[2]};
    offAxis.push_back(std::sqrt(off[0] * off[0] + off[1] * off[1] + off[2] * off[2]));
  }
  const double medianDistance = medianNaNLast(std::move(distances));
  const double medianOffAxis = medianNaNLast(std::move(offAxis));
  // Of 10 rays at least 7 must face the point, and with a median distance of 4 the median miss may
  // be at most 1.4. The negated forms turn NaN medians into a rejection.
  if (!(medianDistance > 0.0) || static_cast<double>(toward) < 0.7 * static_cast<double>(n) ||
      !(medianOffAxis <= 0.35 * medianDistance))
    return std::nullopt;

  FocusRegion region;
  region.centre = {static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2])};
  region.radius = static_cast<float>(medianDistance) * sizeFactor;
  return region;
}

std::optional<FocusRegion> focusRegionOfViews(const std::vector<ViewCamera>& cameras,
                                              const float* points, std::size_t pointCount,
                                              float sizeFactor) {
  std::vector<FocusRay> rays;
  rays.reserve(cameras.size());
  for (const ViewCamera& camera : cameras) {
    const std::array<float, 3> c = camera.centre();
    const auto& r = camera.rotation;
    // The third row of the rotation is the camera's viewing axis in world space.
    rays.push_back({{c[0], c[1], c[2]}, {r[6], r[7], r[8]}});
  }
  std::optional<FocusRegion> region = findFocusRegion(rays, sizeFactor);
  if (!region) return std::nullopt;
  std::size_t inside = 0;
  for (std::size_t i = 0; i < pointCount; ++i)
    if (region->weight(points[3 * i], points[3 * i + 1], points[3 * i + 2]) >= 1.0f) ++inside;
  const double share =
      static_cast<double>(inside) / static_cast<double>(std::max<std::size_t>(1, pointCount));
  // With a quarter of the points inside, the target is 0.75·0.4 + 0.25 = 0.55. Without points the
  // share is 0 and the target equals moveShare.
  region->targetShare = std::min(0.9, (1.0 - share) * region->moveShare + share);
  return region;
}

}  // namespace vesk::gs
