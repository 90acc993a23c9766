/*
 * Double-precision geometry: rotations, rigid poses, two small matrix solvers and the fits built
 * on them. fitSimilarity and triangulatePoint each reduce their problem to a symmetric 4x4 matrix
 * and take one eigenvector from symmetricEigen, while estimatePose solves a 6x6 system with
 * solveLinear in each iteration. Poses map world points into the camera as R·x + t. Fits that find
 * no answer return an empty optional, but estimatePose returns the pose it has reached. The only
 * state kept between calls is the random generator of fitScaleOffset, one per thread.
 */
#include "files/geometry_kit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace vesk::depth {

namespace {

double dot(const D3& a, const D3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 sub(const D3& a, const D3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double length(const D3& a) { return std::sqrt(dot(a, a)); }
double get(const D3& v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }
bool finite(double v) { return std::isfinite(v); }

// Per-thread generator of the scale and offset fit, seeded once per thread.
std::mt19937& fitGenerator() {
  // The sequence runs on from call to call, so a fit's draws depend on how many fits the same
  // thread has made before.
  thread_local std::mt19937 generator(0x7665736Bu);
  return generator;
}

}  // namespace

D3 Mat3::apply(const D3& v) const { return {dot(rows[0], v), dot(rows[1], v), dot(rows[2], v)}; }

Mat3 Mat3::compose(const Mat3& other) const {
  Mat3 out;
  // Rows of the transpose are the columns of other, so each entry is a row-by-column product. The
  // result applies other first and then this matrix.
  const Mat3 t = other.transposed();
  for (int i = 0; i < 3; ++i) out.rows[i] = {dot(rows[i], t.rows[0]), dot(rows[i], t.rows[1]),
                                             dot(rows[i], t.rows[2])};
  return out;
}

Mat3 Mat3::transposed() const {
  Mat3 out;
  out.rows[0] = {rows[0].x, rows[1].x, rows[2].x};
  out.rows[1] = {rows[0].y, rows[1].y, rows[2].y};
  out.rows[2] = {rows[0].z, rows[1].z, rows[2].z};
  return out;
}

D3 Pose::apply(const D3& p) const {
  const D3 r = rotation.apply(p);
  return {r.x + translation.x, r.y + translation.y, r.z + translation.z};
}

D3 Pose::centre() const {
  // Solves R·x + t = 0 for x. The transpose stands in for the inverse, which holds only while the
  // rows are orthonormal.
  const D3 c = rotation.transposed().apply(translation);
  return {-c.x, -c.y, -c.z};
}

Mat3 rotationFromQuaternion(const Quaternion& q) {
  double w = q.w, x = q.x, y = q.y, z = q.z;
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  // A zero quaternion is left as it is, and the formulas below then give the identity matrix.
  if (n > 0.0) {
    w /= n;
    x /= n;
    y /= n;
    z /= n;
  }
  Mat3 r;
  r.rows[0] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)};
  r.rows[1] = {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)};
  r.rows[2] = {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)};
  return r;
}

Mat3 rotationFromAxisAngle(const D3& axis, double angle) {
  // The axis must have unit length. Normalising the quaternion later doesn't repair it: an axis of
  // length 2 with 90 degrees would turn by about 127 degrees.
  const double s = std::sin(angle / 2);
  return rotationFromQuaternion({std::cos(angle / 2), s * axis.x, s * axis.y, s * axis.z});
}

Quaternion quaternionFromRotation(const Mat3& m) {
  const double r00 = m.rows[0].x, r01 = m.rows[0].y, r02 = m.rows[0].z;
  const double r10 = m.rows[1].x, r11 = m.rows[1].y, r12 = m.rows[1].z;
  const double r20 = m.rows[2].x, r21 = m.rows[2].y, r22 = m.rows[2].z;
  const double trace = r00 + r11 + r22;
  Quaternion q;
  // Each branch divides by a root built from the trace or the largest diagonal entry, which keeps
  // the divisor away from zero. A half turn about x has the diagonal 1, -1, -1 and trace -1, so
  // the second branch runs with s = 4 and gives (0, 1, 0, 0).
  if (trace > 0) {
    const double s = std::sqrt(trace + 1);
    const double k = 0.5 / s;
    q = {s / 2, (r21 - r12) * k, (r02 - r20) * k, (r10 - r01) * k};
  } else if (r00 > r11 && r00 > r22) {
    const double s = 2 * std::sqrt(1 + r00 - r11 - r22);
    q = {(r21 - r12) / s, s / 4, (r01 + r10) / s, (r02 + r20) / s};
  } else if (r11 > r22) {
    const double s = 2 * std::sqrt(1 + r11 - r00 - r22);
    q = {(r02 - r20) / s, (r01 + r10) / s, s / 4, (r12 + r21) / s};
  } else {
    const double s = 2 * std::sqrt(1 + r22 - r00 - r11);
    q = {(r10 - r01) / s, (r02 + r20) / s, (r12 + r21) / s, s / 4};
  }
  const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  if (n > 0) q = {q.w / n, q.x / n, q.y / n, q.z / n};
  // q and -q are the same rotation; making w non-negative picks one of them.
  if (q.w < 0) q = {-q.w, -q.x, -q.y, -q.z};
  return q;
}

// Gaussian elimination with row pivoting, then back substitution. Both arguments are copies
// because they are overwritten on the way; the size of b decides how many unknowns there are.
std::optional<std::vector<double>> solveLinear(Matrix a, std::vector<double> b) {
  const size_t n = b.size();
  if (a.size() < n) return std::nullopt;
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    double best = std::fabs(a[col][col]);
    for (size_t k = col + 1; k < n; ++k) {
      if (std::fabs(a[k][col]) > best) {
        best = std::fabs(a[k][col]);
        pivot = k;
      }
    }
    // Written as a negation so that a NaN pivot is refused along with one that is too small. The
    // limit is absolute, so the scale of the matrix matters.
    if (!(best > 1e-18)) return std::nullopt;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    for (size_t k = col + 1; k < n; ++k) {
      const double f = a[k][col] / a[col][col];
      if (f == 0.0) continue;
      for (size_t m = col; m < n; ++m) a[k][m] -= f * a[col][m];
      b[k] -= f * b[col];
    }
  }
  std::vector<double> x(n, 0.0);
  // The last unknown comes first, since each row needs those after it. The test i-- > 0 ends the
  // loop without taking an unsigned index below zero.
  for (size_t i = n; i-- > 0;) {
    double sum = b[i];
    for (size_t m = i + 1; m < n; ++m) sum -= a[i][m] * x[m];
    x[i] = sum / a[i][i];
  }
  for (double v : x)
    if (!finite(v)) return std::nullopt;
  return x;
}

// Jacobi's method: rotations zero one off-diagonal entry after another until the rest is
// negligible, for at most 64 sweeps. The input must be symmetric, as only the upper triangle is
// tested. Column i of vectors belongs to values[i], and the values are not sorted, so callers
// search for the one they need.
void symmetricEigen(Matrix a, std::vector<double>& values, Matrix& vectors) {
  const size_t n = a.size();
  vectors.assign(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) vectors[i][i] = 1.0;
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += a[p][q] * a[p][q];
    if (off < 1e-22) break;
    for (size_t p = 0; p + 1 < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        if (std::fabs(a[p][q]) <= 1e-300) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double sign = theta >= 0 ? 1.0 : -1.0;
        // The smaller of the two possible tangents, which keeps the turn within 45 degrees. For
        // {{2, 1}, {1, 2}} theta is 0 and t is 1, and the diagonal becomes 1 and 3.
        const double t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        // Columns first, then rows, so that both sides of the matrix are turned and it stays
        // symmetric. The same column turn is gathered in vectors.
        for (size_t r = 0; r < n; ++r) {
          const double rp = a[r][p], rq = a[r][q];
          a[r][p] = c * rp - s * rq;
          a[r][q] = s * rp + c * rq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double pk = a[p][k], qk = a[q][k];
          a[p][k] = c * pk - s * qk;
          a[q][k] = s * pk + c * qk;
        }
        for (size_t r = 0; r < n; ++r) {
          const double rp = vectors[r][p], rq = vectors[r][q];
          vectors[r][p] = c * rp - s * rq;
          vectors[r][q] = s * rp + c * rq;
        }
      }
    }
  }
  values.resize(n);
  for (size_t i = 0; i < n; ++i) values[i] = a[i][i];
}

// Finds the to = scale * R * from + translation that fits best, using Horn's quaternion method.
// Points are paired by index, and at least three pairs are needed.
std::optional<Similarity> fitSimilarity(const std::vector<D3>& from, const std::vector<D3>& to) {
  if (to.size() < 3 || from.size() != to.size()) return std::nullopt;
  const double count = static_cast<double>(to.size());
  D3 fm, tm;
  for (size_t i = 0; i < to.size(); ++i) {
    fm = {fm.x + from[i].x, fm.y + from[i].y, fm.z + from[i].z};
    tm = {tm.x + to[i].x, tm.y + to[i].y, tm.z + to[i].z};
  }
  fm = {fm.x / count, fm.y / count, fm.z / count};
  tm = {tm.x / count, tm.y / count, tm.z / count};
  double s[3][3] = {};
  double toSquares = 0.0, fromSquares = 0.0;
  for (size_t i = 0; i < to.size(); ++i) {
    const D3 f = sub(from[i], fm), t = sub(to[i], tm);
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) s[a][b] += get(f, a) * get(t, b);
    toSquares += dot(t, t);
    fromSquares += dot(f, f);
  }
  // When all points on one side coincide, neither a rotation nor a scale can be found, and the
  // division for the scale could be by zero.
  if (toSquares <= 1e-18 || fromSquares <= 1e-18) return std::nullopt;
  const double sxx = s[0][0], sxy = s[0][1], sxz = s[0][2];
  const double syx = s[1][0], syy = s[1][1], syz = s[1][2];
  const double szx = s[2][0], szy = s[2][1], szz = s[2][2];
  const Matrix n = {
      {sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
      {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
      {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
      {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz},
  };
  std::vector<double> values;
  Matrix vectors;
  symmetricEigen(n, values, vectors);
  // The best rotation is the eigenvector of the largest eigenvalue, read down its column as w, x,
  // y, z.
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i] > values[best]) best = i;
  const Quaternion q{vectors[0][best], vectors[1][best], vectors[2][best], vectors[3][best]};
  if (std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z) <= 0.5) return std::nullopt;
  Similarity out;
  out.rotation = rotationFromQuaternion(q);
  // The ratio of the spreads about the two means, independent of the rotation: if to is spread
  // twice as wide, the squares differ by 4 and the scale is 2.
  out.scale = std::sqrt(toSquares / fromSquares);
  const D3 rf = out.rotation.apply(fm);
  // Chosen so that the mean of from lands exactly on the mean of to.
  out.translation = {tm.x - out.scale * rf.x, tm.y - out.scale * rf.y, tm.z - out.scale * rf.z};
  return out;
}

// A RANSAC line fit, ys = scale * xs + offset, refined by least squares over the inliers. Pairs
// whose x is not positive are ignored, and only rising lines are accepted.
std::optional<ScaleOffset> fitScaleOffset(const std::vector<double>& xs,
                                          const std::vector<double>& ys, double tolerance) {
  if (xs.size() != ys.size()) return std::nullopt;
  std::vector<double> kx, ky;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (xs[i] > 0) {
      kx.push_back(xs[i]);
      ky.push_back(ys[i]);
    }
  }
  const size_t kept = kx.size();
  if (kept < 6) return std::nullopt;
  const auto isInlier = [&](double scale, double offset, size_t i) {
    // The tolerance is relative to y, so with 0.1 a y of 50 allows an error of 5. For a positive
    // tolerance, a negative y can never be an inlier.
    return std::fabs(scale * kx[i] + offset - ky[i]) <= tolerance * ky[i];
  };
  std::mt19937& generator = fitGenerator();
  std::uniform_int_distribution<size_t> pick(0, kept - 1);
  int bestCount = 0;
  double bestScale = 0.0, bestOffset = 0.0;
  for (int draw = 0; draw < 200; ++draw) {
    const size_t i = pick(generator);
    const size_t j = pick(generator);
    const double d = kx[i] - kx[j];
    // Also skips draws that picked the same sample twice, where d is 0.
    if (std::fabs(d) <= 1e-4) continue;
    const double scale = (ky[i] - ky[j]) / d;
    const double offset = ky[i] - scale * kx[i];
    if (!(scale > 0)) continue;
    int count = 0;
    for (size_t k = 0; k < kept; ++k) count += isInlier(scale, offset, k) ? 1 : 0;
    if (count > bestCount) {
      bestCount = count;
      bestScale = scale;
      bestOffset = offset;
    }
  }
  // Needs six inliers or a fifth of the samples, whichever is more: 100 samples need 20, while 12
  // need 6.
  if (bestCount < static_cast<int>(std::max<size_t>(6, kept / 5))) return std::nullopt;
  double m = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t k = 0; k < kept; ++k) {
    if (!isInlier(bestScale, bestOffset, k)) continue;
    m += 1;
    sx += kx[k];
    sy += ky[k];
    sxx += kx[k] * kx[k];
    sxy += kx[k] * ky[k];
  }
  // The drawn line stands unless the refit has a usable determinant and a positive slope. The
  // inlier count stays that of the drawn line in either case.
  ScaleOffset out{bestScale, bestOffset, bestCount};
  const double det = m * sxx - sx * sx;
  if (std::fabs(det) > 1e-12) {
    const double slope = (m * sxy - sx * sy) / det;
    if (slope > 0) {
      out.scale = slope;
      out.offset = (sy - slope * sx) / m;
    }
  }
  return out;
}

// The median distance from a point to its nearest camera, divided by how far the cameras spread
// about their median position. Empty input gives 0; cameras without spread give infinity.
double cameraSpread(const std::vector<D3>& cameras, const std::vector<D3>& points) {
  if (cameras.empty() || points.empty()) return 0.0;
  const size_t n = cameras.size();
  D3 centre;
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<double> values;
    values.reserve(n);
    for (const D3& c : cameras) values.push_back(get(c, axis));
    std::sort(values.begin(), values.end());
    (axis == 0 ? centre.x : axis == 1 ? centre.y : centre.z) = values[n / 2];
  }
  std::vector<double> distances;
  distances.reserve(n);
  for (const D3& c : cameras) distances.push_back(length(sub(c, centre)));
  std::sort(distances.begin(), distances.end());
  // The 90th percentile rather than the maximum, so a few far cameras don't set the spread: 20
  // cameras take index 18.
  const double spread = distances[std::min(9 * n / 10, n - 1)];

  const size_t m = points.size();
  // Thins large clouds, as each sampled point is compared with every camera: 10000 points give
  // step 2 and 5000 samples.
  const size_t step = std::max<size_t>(1, m / 4000);
  std::vector<double> nearest;
  for (size_t i = 0; i < m; i += step) {
    double best = std::numeric_limits<double>::infinity();
    for (const D3& c : cameras) best = std::min(best, length(sub(points[i], c)));
    nearest.push_back(best);
  }
  std::sort(nearest.begin(), nearest.end());
  const double reach = nearest[nearest.size() / 2];
  return spread > 0 ? reach / spread : std::numeric_limits<double>::infinity();
}

// Gauss-Newton on the reprojection error, starting from the given pose and refining it. Points and
// pixels are paired by index, and surplus entries of the longer list are ignored.
Pose estimatePose(Pose pose, const Pinhole& k, const std::vector<D3>& points,
                  const std::vector<D2>& pixels, double huber, int iterations) {
  const size_t count = std::min(points.size(), pixels.size());
  for (int iteration = 0; iteration < iterations; ++iteration) {
    Matrix h(6, std::vector<double>(6, 0.0));
    std::vector<double> g(6, 0.0);
    for (size_t i = 0; i < count; ++i) {
      const D3 c = pose.apply(points[i]);
      const double x = c.x, y = c.y, z = c.z;
      // Points at or behind the camera plane have no usable projection. This is tested again in
      // each iteration, so a point can drop out or return as the pose moves.
      if (z <= 1e-9) continue;
      const double ru = k.fx * x / z + k.cx - pixels[i].x;
      const double rv = k.fy * y / z + k.cy - pixels[i].y;
      const double e = std::sqrt(ru * ru + rv * rv);
      // Huber weight: full up to the limit, then falling with the error, so with huber = 2 an
      // error of 4 counts half.
      const double w = e <= huber ? 1.0 : huber / e;
      const double z2 = z * z;
      // Derivatives of the pixel error by a small rotation (first three) and translation (last
      // three), both applied in camera space after the current pose.
      const double ju[6] = {-k.fx * x * y / z2, k.fx * (1 + x * x / z2), -k.fx * y / z,
                            k.fx / z, 0.0, -k.fx * x / z2};
      const double jv[6] = {-k.fy * (1 + y * y / z2), k.fy * x * y / z2, k.fy * x / z,
                            0.0, k.fy / z, -k.fy * y / z2};
      for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) h[a][b] += w * (ju[a] * ju[b] + jv[a] * jv[b]);
        g[a] += w * (ju[a] * ru + jv[a] * rv);
      }
    }
    for (int a = 0; a < 6; ++a) {
      // Slight damping keeps the diagonal above zero. If no point was usable, the step solves to
      // zero and the loop ends with the pose unchanged.
      h[a][a] = h[a][a] * 1.0001 + 1e-9;
      g[a] = -g[a];
    }
    const auto step = solveLinear(std::move(h), std::move(g));
    if (!step) break;
    const std::vector<double>& s = *step;
    const double theta = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    Mat3 update;
    // The guard avoids dividing by a zero theta below.
    if (theta > 1e-12) {
      const double f = std::sin(theta / 2) / theta;
      update = rotationFromQuaternion({std::cos(theta / 2), f * s[0], f * s[1], f * s[2]});
    }
    // The step was derived in camera space, so it multiplies from the left and must turn the old
    // translation as well.
    pose.rotation = update.compose(pose.rotation);
    const D3 t = update.apply(pose.translation);
    pose.translation = {t.x + s[3], t.y + s[4], t.z + s[5]};
    const double move = std::sqrt(s[3] * s[3] + s[4] * s[4] + s[5] * s[5]);
    if (theta < 1e-10 && move < 1e-10) break;
  }
  return pose;
}

// Linear triangulation: each view gives two equations in the homogeneous point, and the
// least-squares solution is the eigenvector of the smallest eigenvalue of their summed products.
std::optional<D3> triangulatePoint(const std::vector<Pose>& poses,
                                   const std::vector<Pinhole>& pinholes,
                                   const std::vector<D2>& pixels) {
  if (poses.size() < 2) return std::nullopt;
  const size_t count = std::min({poses.size(), pinholes.size(), pixels.size()});
  if (count < 2) return std::nullopt;
  Matrix m(4, std::vector<double>(4, 0.0));
  const auto addRow = [&m](const double r[4]) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) m[i][j] += r[i] * r[j];
  };
  for (size_t i = 0; i < count; ++i) {
    const Pinhole& k = pinholes[i];
    // Pixels become normalised image coordinates first, so views with different pinholes can be
    // combined.
    const double a = (pixels[i].x - k.cx) / k.fx;
    const double b = (pixels[i].y - k.cy) / k.fy;
    const D3& r0 = poses[i].rotation.rows[0];
    const D3& r1 = poses[i].rotation.rows[1];
    const D3& r2 = poses[i].rotation.rows[2];
    const D3& t = poses[i].translation;
    const double first[4] = {a * r2.x - r0.x, a * r2.y - r0.y, a * r2.z - r0.z, a * t.z - t.x};
    const double second[4] = {b * r2.x - r1.x, b * r2.y - r1.y, b * r2.z - r1.z, b * t.z - t.y};
    addRow(first);
    addRow(second);
  }
  std::vector<double> values;
  Matrix vectors;
  symmetricEigen(m, values, vectors);
  size_t smallest = 0;
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i] < values[smallest]) smallest = i;
  const double h3 = vectors[3][smallest];
  // A vanishing fourth coordinate means a point at infinity, as from parallel rays, which has no
  // finite position.
  if (std::fabs(h3) <= 1e-12) return std::nullopt;
  const D3 p{vectors[0][smallest] / h3, vectors[1][smallest] / h3, vectors[2][smallest] / h3};
  if (!finite(p.x) || !finite(p.y) || !finite(p.z)) return std::nullopt;
  return p;
}

// The widest angle, in degrees, between the rays from any two centres to the point; fewer than two
// centres give 0.
double triangulationAngle(const D3& point, const std::vector<D3>& centres) {
  const auto direction = [&point](const D3& c) {
    D3 d = sub(point, c);
    const double n = length(d);
    if (n > 0) d = {d.x / n, d.y / n, d.z / n};
    return d;
  };
  double best = 0.0;
  for (size_t i = 0; i < centres.size(); ++i) {
    const D3 di = direction(centres[i]);
    for (size_t j = i + 1; j < centres.size(); ++j) {
      // Rounding can push the dot product of unit vectors just past 1, where acos would return
      // NaN.
      const double c = std::clamp(dot(di, direction(centres[j])), -1.0, 1.0);
      best = std::max(best, std::acos(c) * 180.0 / 3.141592653589793);
    }
  }
  return best;
}

}  // namespace vesk::depth
