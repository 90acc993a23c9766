#include "scan/scan_view_fit.h"

#include <algorithm>
#include <cmath>

namespace vesk::ScanPlacement {
namespace {

constexpr double kPi = 3.141592653589793;

double dot(const depth::Quaternion& a, const depth::Quaternion& b) {
  return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
}

// Signs flipped towards the first, summed and normalised.
depth::Quaternion meanQuaternion(const std::vector<depth::Quaternion>& qs) {
  depth::Quaternion sum{0, 0, 0, 0};
  for (const depth::Quaternion& q : qs) {
    const double sign = dot(q, qs.front()) < 0 ? -1.0 : 1.0;
    sum.w += sign * q.w, sum.x += sign * q.x, sum.y += sign * q.y, sum.z += sign * q.z;
  }
  const double length = std::sqrt(dot(sum, sum));
  return {sum.w / length, sum.x / length, sum.y / length, sum.z / length};
}

depth::D3 sub(const depth::D3& a, const depth::D3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double length(const depth::D3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

std::optional<depth::Similarity> scaleAndShift(const depth::Mat3& r, const std::vector<ViewPose>& a,
                                               const std::vector<ViewPose>& b,
                                               const std::vector<std::size_t>& set) {
  depth::D3 ma, mb;
  for (std::size_t i : set) {
    ma = {ma.x + a[i].centre.x, ma.y + a[i].centre.y, ma.z + a[i].centre.z};
    mb = {mb.x + b[i].centre.x, mb.y + b[i].centre.y, mb.z + b[i].centre.z};
  }
  const double n = static_cast<double>(set.size());
  ma = {ma.x / n, ma.y / n, ma.z / n};
  mb = {mb.x / n, mb.y / n, mb.z / n};
  double num = 0, den = 0;
  for (std::size_t i : set) {
    const depth::D3 ra = r.apply(sub(a[i].centre, ma));
    const depth::D3 db = sub(b[i].centre, mb);
    num += db.x * ra.x + db.y * ra.y + db.z * ra.z;
    den += ra.x * ra.x + ra.y * ra.y + ra.z * ra.z;
  }
  if (!(den > 1e-12) || !(num > 0)) return std::nullopt;
  depth::Similarity s;
  s.scale = num / den;
  s.rotation = r;
  const depth::D3 rm = r.apply(ma);
  s.translation = {mb.x - s.scale * rm.x, mb.y - s.scale * rm.y, mb.z - s.scale * rm.z};
  return s;
}

double medianOf(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

std::optional<depth::Similarity> fitViews(const std::vector<ViewPose>& a, const std::vector<ViewPose>& b) {
  const std::size_t n = a.size();
  if (n < 3 || b.size() != n) return std::nullopt;
  std::vector<depth::Quaternion> qs;
  for (std::size_t i = 0; i < n; ++i) {
    qs.push_back(depth::quaternionFromRotation(b[i].rotation.transposed().compose(a[i].rotation)));
  }
  depth::Quaternion m = meanQuaternion(qs);
  std::vector<depth::Quaternion> inliers;
  for (const depth::Quaternion& q : qs) {
    if (2.0 * std::acos(std::min(1.0, std::abs(dot(q, m)))) <= 0.05235987755982988) inliers.push_back(q);
  }
  if (inliers.size() >= 3) m = meanQuaternion(inliers);
  const depth::Mat3 r = depth::rotationFromQuaternion(m);

  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  const std::optional<depth::Similarity> fit = scaleAndShift(r, a, b, all);
  if (!fit) return std::nullopt;
  std::vector<double> residuals;
  for (std::size_t i = 0; i < n; ++i) residuals.push_back(length(sub(applySimilarity(*fit, a[i].centre), b[i].centre)));
  const double bound = std::max(0.01, 3.0 * medianOf(residuals));
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (residuals[i] <= bound) kept.push_back(i);
  }
  if (kept.size() >= 3 && kept.size() < n) {
    if (const auto refit = scaleAndShift(r, a, b, kept)) return refit;
  }
  return fit;
}

std::pair<double, double> viewResiduals(const std::vector<ViewPose>& a, const std::vector<ViewPose>& b,
                                        const depth::Similarity& similarity) {
  std::vector<double> distances, angles;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    distances.push_back(length(sub(applySimilarity(similarity, a[i].centre), b[i].centre)));
    const depth::Mat3 d = b[i].rotation.compose(similarity.rotation).compose(a[i].rotation.transposed());
    const double trace = d.rows[0].x + d.rows[1].y + d.rows[2].z;
    angles.push_back(std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / kPi);
  }
  if (distances.empty()) return {0.0, 0.0};
  return {medianOf(distances), medianOf(angles)};
}

}  // namespace vesk::ScanPlacement
