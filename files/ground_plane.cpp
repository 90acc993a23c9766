/*
 * Finds the dominant plane in a sample of the points and returns its normal. Random triples
 * propose planes, each scored by the points near it and by how level the cameras' right axes lie
 * in it. The winner's inliers then refine the normal, and the cameras' mean position settles its
 * sign.
 */
#include "files/ground_plane.h"

#include "files/orbit_camera.h"
#include "files/scene_geometry.h"

#include <cmath>

namespace vesk::gs {
std::optional<Vec3> groundUp(const std::vector<Vec3>& points,
                             const std::vector<std::pair<Vec3, Vec3>>& cameraAxes) {
  if (points.size() < 50) return std::nullopt;
  // Thins large clouds evenly: 50,000 points give a step of 2 and a sample of 25,000, and the
  // sample stays below 40,000.
  const std::size_t k = std::max<std::size_t>(1, points.size() / 20000);
  std::vector<Vec3> sample;
  for (std::size_t i = 0; i < points.size(); i += k) sample.push_back(points[i]);

  Vec3 m;
  for (int c = 0; c < 3; ++c) {
    std::vector<float> values;
    for (const Vec3& p : sample) values.push_back(p[c]);
    m[c] = medianOf(std::move(values));
  }
  std::vector<float> distances;
  for (const Vec3& p : sample) distances.push_back(length(sub(p, m)));
  const float r = medianOf(std::move(distances));
  // Written this way round so that a NaN is refused along with zero. The band below is 1% of the
  // median distance, so the search does not depend on the scene's units.
  if (!(r > 0)) return std::nullopt;
  const float band = 0.01f * r;

  std::vector<Vec3> axes;
  for (const auto& [centre, right] : cameraAxes)
    if (length(right) > 1e-6f) axes.push_back(normalised(right));

  // The fixed seed makes equal input give equal output. The high bits are used because the low
  // bits of such a generator repeat quickly.
  std::uint64_t z = 0x9e3779b97f4a7c15ull;
  auto draw = [&]() -> const Vec3& {
    z = z * 6364136223846793005ull + 1442695040888963407ull;
    return sample[(z >> 33) % sample.size()];
  };
  double bestScore = 0;
  Vec3 bestPoint{0, 0, 0}, bestNormal{0, 0, 0};
  for (int trial = 0; trial < 600; ++trial) {
    const Vec3 p1 = draw(), p2 = draw(), p3 = draw();
    Vec3 normal = cross(sub(p2, p1), sub(p3, p1));
    // Repeated or collinear points span no plane; the trial is spent, not drawn again.
    if (length(normal) <= 1e-12f) continue;
    normal = normalised(normal);
    std::size_t inliers = 0;
    for (const Vec3& p : sample) inliers += std::abs(dot(normal, sub(p, p1))) < band ? 1 : 0;
    double alignment = 1;
    if (!axes.empty()) {
      double mean = 0;
      for (const Vec3& a : axes) mean += std::abs(dot(normal, a));
      mean /= static_cast<double>(axes.size());
      // Right axes lying in the plane give 1. A mean of 0.5 gives 0.25, so 4,000 inliers then
      // count as 1,000.
      alignment = (1 - mean) * (1 - mean);
    }
    const double score = static_cast<double>(inliers) * alignment;
    if (score > bestScore) {
      bestScore = score;
      bestPoint = p1;
      bestNormal = normal;
    }
  }
  if (!(bestScore > 0)) return std::nullopt;

  std::vector<Vec3> inliers;
  for (const Vec3& p : sample)
    if (std::abs(dot(bestNormal, sub(p, bestPoint))) < band) inliers.push_back(p);
  if (inliers.size() <= 2) return std::nullopt;
  double c[3] = {0, 0, 0};
  for (const Vec3& p : inliers)
    for (int i = 0; i < 3; ++i) c[i] += p[i];
  for (double& v : c) v /= static_cast<double>(inliers.size());
  double S[3][3] = {};
  for (const Vec3& p : inliers) {
    const double d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) S[i][j] += d[i] * d[j];
  }
  const double tr = S[0][0] + S[1][1] + S[2][2];
  double n[3] = {bestNormal[0], bestNormal[1], bestNormal[2]};
  // Zero spread means the inliers coincide, and the candidate normal stands. Otherwise, spreads of
  // 5, 4 and 0.1 become 4.1, 5.1 and 9 under tr·I − S, so the flattest direction grows fastest.
  if (tr > 0) {
    // Power steps on tr·I − S converge to the inliers' direction of least spread.
    for (int it = 0; it < 64; ++it) {
      double next[3];
      for (int i = 0; i < 3; ++i)
        next[i] = tr * n[i] - (S[i][0] * n[0] + S[i][1] * n[1] + S[i][2] * n[2]);
      const double l = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
      if (l <= 1e-12) break;
      for (int i = 0; i < 3; ++i) n[i] = next[i] / l;
    }
  }
  Vec3 result{static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])};
  if (!cameraAxes.empty()) {
    double M[3] = {0, 0, 0};
    for (const auto& [centre, right] : cameraAxes)
      for (int i = 0; i < 3; ++i) M[i] += centre[i];
    double side = 0;
    for (int i = 0; i < 3; ++i)
      side += (M[i] / static_cast<double>(cameraAxes.size()) - c[i]) * n[i];
    // A negative side means the normal points away from the cameras' mean centre. Without cameras
    // the sign stays as the search left it.
    if (side < 0) result = {-result[0], -result[1], -result[2]};
  }
  return result;
}

}  // namespace vesk::gs
