/*
 * Holds two numeric helpers that tolerate broken input: a median and an estimate of which way is
 * up in a scene. The estimate sums directions that ought to be horizontal into a 3x3 matrix and
 * looks for the direction they share least. Where that gives no clear answer, it falls back to the
 * cameras' down axes.
 */
#include "files/scene_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk {

float medianOf(std::vector<float> values) {
  // std::nth_element needs a strict weak order, which NaN breaks.
  std::erase_if(values, [](float v) { return std::isnan(v); });
  if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // Puts only the middle element in its place, which is cheaper than a full sort. For {4, 1, 3, 2}
  // index 2 receives 3. The reordering touches just this function's copy.
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

namespace gs {
namespace {

using Vec3d = std::array<double, 3>;

bool allFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

double length(const Vec3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Builds S so that v·S·v is the weighted sum of the squared dot products of v with each direction
// added, which is 0 when v is perpendicular to all of them.
void addOuter(double s[3][3], const Vec3d& n, double weight) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) s[r][c] += weight * n[r] * n[c];
}

}  // namespace

std::array<float, 3> sceneUp(const std::vector<std::array<float, 9>>& orientations,
                             const std::vector<std::array<float, 3>>& centres) {
  std::vector<const std::array<float, 9>*> cameras;
  for (const auto& r : orientations)
    if (allFinite(r.data(), 9)) cameras.push_back(&r);

  // Fallback: minus the summed down axes, in float.
  std::array<float, 3> d{0.0f, 0.0f, 0.0f};
  for (const auto* r : cameras)
    for (int k = 0; k < 3; ++k) d[k] -= (*r)[3 + k];
  std::array<float, 3> u0{0.0f, -1.0f, 0.0f};
  const float dLength = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // Down axes that cancel out leave no direction to normalise, so the default of minus Y stays.
  if (dLength > 1e-20f) u0 = {d[0] / dLength, d[1] / dLength, d[2] / dLength};
  if (cameras.size() < 2) return u0;

  // Directions that should be horizontal: sideways axes, and the moves at a quarter weight.
  double s[3][3] = {};
  for (const auto* r : cameras) {
    const Vec3d side{(*r)[0], (*r)[1], (*r)[2]};
    const double l = length(side);
    // Scaled to unit length so that only direction counts: a long move weighs no more than a short
    // one, and a near-zero one, whose direction is noise, is skipped.
    if (l > 1e-6) addOuter(s, {side[0] / l, side[1] / l, side[2] / l}, 1.0);
  }
  for (std::size_t i = 1; i < centres.size(); ++i) {
    if (!allFinite(centres[i - 1].data(), 3) || !allFinite(centres[i].data(), 3)) continue;
    const Vec3d step{static_cast<double>(centres[i][0]) - centres[i - 1][0],
                     static_cast<double>(centres[i][1]) - centres[i - 1][1],
                     static_cast<double>(centres[i][2]) - centres[i - 1][2]};
    const double l = length(step);
    if (l > 1e-6) addOuter(s, {step[0] / l, step[1] / l, step[2] / l}, 0.25);
  }

  Vec3d f{0.0, 0.0, 0.0};
  for (const auto* r : cameras)
    for (int k = 0; k < 3; ++k) f[k] -= (*r)[6 + k];
  const double fLength = length(f);
  if (fLength > 1e-20) {
    for (double& c : f) c /= fLength;
  } else {
    f = {0.0, 0.0, 0.0};
  }
  // The backs of the viewing axes join in because cameras looking straight down have down axes
  // that point around the horizon, while the reverse of their view still points up.
  Vec3d g{f[0] + u0[0], f[1] + u0[1], f[2] + u0[2]};
  const double gLength = length(g);
  if (gLength > 1e-20) {
    for (double& c : g) c /= gLength;
  } else {
    g = {u0[0], u0[1], u0[2]};
  }

  // Power iteration on trace·I − S: the eigenvector of S with the smallest eigenvalue.
  const double t = s[0][0] + s[1][1] + s[2][2];
  // If S has eigenvalues 5, 4 and 0.1, then t is 9.1 and a round scales the matching parts of v by
  // 4.1, 5.1 and 9, so the last one takes over.
  Vec3d v = g;
  for (int iteration = 0; iteration < 64; ++iteration) {
    Vec3d w{};
    for (int r = 0; r < 3; ++r)
      w[r] = t * v[r] - (s[r][0] * v[0] + s[r][1] * v[1] + s[r][2] * v[2]);
    const double wLength = length(w);
    // Written as a negation so that NaN also ends in the fallback.
    if (!(wLength > 1e-12)) return u0;
    for (int k = 0; k < 3; ++k) v[k] = w[k] / wLength;
  }
  double vsv = 0.0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) vsv += v[r] * s[r][c] * v[c];
  // Directions spread evenly would give each axis a third of t; less than a fifth along v is
  // needed to speak of a horizontal plane.
  if (!(t > 0.0 && vsv < 0.2 * t)) return u0;
  std::array<float, 3> up{static_cast<float>(v[0]), static_cast<float>(v[1]),
                          static_cast<float>(v[2])};
  // Both v and -v solve the problem, so g picks the sign.
  if (g[0] * v[0] + g[1] * v[1] + g[2] * v[2] < 0.0)
    for (float& c : up) c = -c;
  return up;
}

}  // namespace gs
}  // namespace vesk
