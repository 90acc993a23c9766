/*
 * Turns the depth model's raw estimate into a normalised inverse depth map and reads such maps at
 * image positions. toDepthMap first has recoverShift find the one offset that must be added to the
 * model's z, then inverts each shifted depth and divides by the largest result. recoverShift
 * searches over the offset alone, because the best focal for a given offset has a closed form. A
 * stored 0 means "no value" throughout, and sampleBilinear relies on that.
 */
#include "depth/depth_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::depth {

namespace {

struct ShiftProblem {
  const std::vector<D2>& uv;
  const std::vector<D3>& points;
  std::optional<double> focal;

  // Without a given focal, this is the least-squares one for offset t: the sum of p · uv over the
  // sum of p · p. A single point projecting to (0.5, 0) with uv (1, 0) gives 0.5 / 0.25 = 2.
  double focalFor(double t) const {
    if (focal) return *focal;
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < uv.size(); ++i) {
      const double px = points[i].x / (points[i].z + t);
      const double py = points[i].y / (points[i].z + t);
      num += px * uv[i].x + py * uv[i].y;
      den += px * px + py * py;
    }
    return den > 0.0 ? num / den : 1.0;
  }

  // Two residuals per sample, x then y. The focal is fitted again for each t, so the differences
  // taken in recoverShift include its change with the offset.
  std::vector<double> residuals(double t) const {
    const double f = focalFor(t);
    std::vector<double> r;
    r.reserve(uv.size() * 2);
    for (std::size_t i = 0; i < uv.size(); ++i) {
      r.push_back(f * points[i].x / (points[i].z + t) - uv[i].x);
      r.push_back(f * points[i].y / (points[i].z + t) - uv[i].y);
    }
    return r;
  }

  static double cost(const std::vector<double>& r) {
    double sum = 0.0;
    for (double value : r) sum += value * value;
    return sum;
  }
};

}  // namespace

ShiftAndFocal recoverShift(const std::vector<D2>& uv, const std::vector<D3>& points,
                           std::optional<double> focal) {
  // ShiftProblem indexes the points by the length of uv, so both lists are cut to the shorter one.
  const std::size_t n = std::min(uv.size(), points.size());
  if (n < 2) return {0.0, focal};
  const std::vector<D2> u(uv.begin(), uv.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<D3> p(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(n));
  const ShiftProblem problem{u, p, focal};

  double minZ = std::numeric_limits<double>::infinity();
  for (const D3& point : p) minZ = std::min(minZ, point.z);
  // Keeps z + t at 1e-6 or more for the nearest point, so no projection divides by zero or changes
  // sign. With a smallest z of -0.5 the search starts at 0.500001; with 2 it starts at 0.
  const double lower = 1e-6 - minZ;
  double t = std::max(lower, 0.0);
  std::vector<double> r = problem.residuals(t);
  double cost = ShiftProblem::cost(r);
  for (int iteration = 0; iteration < 50; ++iteration) {
    const double delta = std::max(std::abs(t), 1.0) * 1e-4;
    const double tPlus = t + delta;
    // At the lower bound the difference becomes one-sided, which is why the slope is divided by
    // tPlus - tMinus and not by 2 · delta.
    const double tMinus = std::max(lower, t - delta);
    const std::vector<double> rPlus = problem.residuals(tPlus);
    const std::vector<double> rMinus = problem.residuals(tMinus);
    double jj = 0.0;
    double jr = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      const double j = (rPlus[i] - rMinus[i]) / (tPlus - tMinus);
      jj += j * j;
      jr += j * r[i];
    }
    if (!(jj > 0.0)) break;
    double step = -jr / jj;
    bool accepted = false;
    double c = t;
    std::vector<double> rc;
    double costC = cost;
    // The Gauss-Newton step is halved until the cost strictly falls. A NaN cost fails the
    // comparison and is rejected too.
    for (int attempt = 0; attempt < 20; ++attempt) {
      c = std::max(lower, t + step);
      rc = problem.residuals(c);
      costC = ShiftProblem::cost(rc);
      if (costC < cost) {
        accepted = true;
        break;
      }
      step *= 0.5;
    }
    if (!accepted) break;
    // Must be worked out before cost is overwritten below.
    const bool settled = cost - costC <= 1e-12 * cost;
    t = c;
    r = std::move(rc);
    cost = costC;
    if (settled) break;
  }
  ShiftAndFocal result{t, std::nullopt};
  const double f = problem.focalFor(t);
  if (std::isfinite(f) && f > 0.0) result.focal = f;
  return result;
}

DepthMap toDepthMap(const DepthEstimate& estimate, std::optional<double> knownFocal) {
  std::optional<double> relative;
  // Input pixels to canvas pixels, then to half diagonals: a focal of 1110.51 at scale 0.5 becomes
  // about 1.
  if (knownFocal) relative = estimate.scale * *knownFocal / kCanvasHalfDiagonal;
  const ShiftAndFocal shift = recoverShift(estimate.uv, estimate.points, relative);

  DepthMap map;
  map.width = estimate.width;
  map.height = estimate.height;
  const std::size_t count = static_cast<std::size_t>(std::max(0, map.width)) *
                            static_cast<std::size_t>(std::max(0, map.height));
  map.depth.assign(count, 0.0f);
  map.normals.assign(count * 3, 0.0f);
  if (!knownFocal && shift.focal) map.focal = kCanvasHalfDiagonal * *shift.focal / estimate.scale;
  const bool hasNormals = estimate.normals.size() == count * 3;
  float largest = 0.0f;
  const float t = static_cast<float>(shift.offset);
  for (std::size_t i = 0; i < count && i < estimate.depth.size(); ++i) {
    const float v = t + estimate.depth[i];
    // Masked pixels arrive as NaN and stop here, keeping depth 0 and a zero normal.
    if (!(std::isfinite(v) && v > 1e-9f)) continue;
    map.depth[i] = 1.0f / v;
    largest = std::max(largest, map.depth[i]);
    if (hasNormals) {
      for (int c = 0; c < 3; ++c) map.normals[i * 3 + c] = estimate.normals[i * 3 + c];
    }
  }
  // The largest inverse depth belongs to the nearest pixel: depths 2 and 4 give 0.5 and 0.25,
  // stored as 1 and 0.5.
  if (largest > 0.0f) {
    for (float& value : map.depth) value /= largest;
  }
  return map;
}

float sampleBilinear(const DepthMap& map, double x, double y, std::int32_t width,
                     std::int32_t height) {
  if (map.width <= 0 || map.height <= 0) return 0.0f;
  // Pixel centres lie at half positions: x = 51 in an image 100 wide falls on column 25 of a map
  // 50 wide.
  const double fx = x / width * map.width - 0.5;
  const double fy = y / height * map.height - 0.5;
  if (!std::isfinite(fx) || !std::isfinite(fy)) return 0.0f;
  const int x0 = static_cast<int>(std::clamp(std::floor(fx), 0.0, map.width - 1.0));
  const int y0 = static_cast<int>(std::clamp(std::floor(fy), 0.0, map.height - 1.0));
  const int x1 = std::min(x0 + 1, map.width - 1);
  const int y1 = std::min(y0 + 1, map.height - 1);
  const float tx = static_cast<float>(std::clamp(fx - x0, 0.0, 1.0));
  const float ty = static_cast<float>(std::clamp(fy - y0, 0.0, 1.0));
  const auto at = [&](int cx, int cy) {
    return map.depth[static_cast<std::size_t>(cy) * map.width + cx];
  };
  const float d00 = at(x0, y0);
  const float d10 = at(x1, y0);
  const float d01 = at(x0, y1);
  const float d11 = at(x1, y1);
  // Blending with a missing value would pull the result towards 0, which reads as far away.
  if (d00 <= 0.0f || d10 <= 0.0f || d01 <= 0.0f || d11 <= 0.0f) return 0.0f;
  return ((1 - tx) * d00 + tx * d10) * (1 - ty) + ((1 - tx) * d01 + tx * d11) * ty;
}

}  // namespace vesk::depth
