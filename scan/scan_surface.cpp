/*
 * Thins a scan's points to one averaged point per occupied cell, gives them normals, and uses that
 * lighter surface to refine a similarity or to lend normals to a raw point list. Surface::build
 * averages the points first, then files them in a hash grid, and last, where the input brought no
 * normals, estimates them by searching that grid. Lookups walk the grid cells around a position,
 * so points, grid and gridCell have to stay in step. fitToSurface repeats such lookups in rounds,
 * moving the similarity a little in each.
 */
#include "scan/scan_surface.h"

#include "core/parallel_for.h"
#include "core/text.h"
#include "platform/error.h"
#include "scan/las_file.h"

#include <algorithm>
#include <cmath>

namespace vesk::ScanPlacement {

namespace {

// Floor keeps cells equally wide across zero: with size 0.03, -0.01 falls in cell -1 and 0.01 in
// cell 0, where a plain cast would put both in 0.
std::int64_t cellOf(double v, double size) { return static_cast<std::int64_t>(std::floor(v / size)); }

std::uint64_t keyOf(const Vec3& p, double size) { return cellKey(cellOf(p[0], size), cellOf(p[1], size), cellOf(p[2], size)); }

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Takes a copy because nth_element reorders it. The list must not be empty; an even count gives
// the upper middle value, so 4, 1, 3, 2 gives 3.
double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// The normal is the direction in which a point's neighbours spread least; it stays (0, 0, 0) where
// they are too few or don't lie flat. Needs points, grid and gridCell filled. The 64 work items
// write separate ranges of normals, so they need no lock.
void estimateNormals(Surface& surface) {
  const std::size_t n = surface.points.size();
  surface.normals.assign(n, Vec3{0, 0, 0});
  parallelFor(64, [&](std::uint64_t item) {
    const std::size_t per = (n + 63) / 64;
    for (std::size_t q = item * per; q < std::min(n, (item + 1) * per); ++q) {
      const Vec3& p = surface.points[q];
      const std::int64_t c[3] = {cellOf(p[0], surface.gridCell), cellOf(p[1], surface.gridCell), cellOf(p[2], surface.gridCell)};
      std::vector<std::uint32_t> near;
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dz = -1; dz <= 1; ++dz) {
            const auto it = surface.grid.find(cellKey(c[0] + dx, c[1] + dy, c[2] + dz));
            if (it == surface.grid.end()) continue;
            for (std::uint32_t i : it->second) {
              const Vec3& o = surface.points[i];
              const Vec3 d{o[0] - p[0], o[1] - p[1], o[2] - p[2]};
              // Cuts the block of 27 cells down to a ball, and drops points of far cells whose key
              // wraps to the same value. The point itself counts among the six needed.
              if (length(d) <= surface.gridCell) near.push_back(i);
            }
          }
      if (near.size() < 6) continue;
      Vec3 m{0, 0, 0};
      for (std::uint32_t i : near)
        for (int k = 0; k < 3; ++k) m[k] += surface.points[i][k] / static_cast<double>(near.size());
      double s[3][3] = {};
      for (std::uint32_t i : near)
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) s[a][b] += (surface.points[i][a] - m[a]) * (surface.points[i][b] - m[b]);
      const double trace = s[0][0] + s[1][1] + s[2][2];
      if (!(trace > 0)) continue;
      // Power iteration on T·I − S: its dominant eigenvector is S's smallest.
      Vec3 v{0.577, 0.577, 0.577};
      // With spreads 5, 4 and 0.1 the trace is 9.1 and the iterated matrix has 4.1, 5.1 and 9.0,
      // so a round shrinks the unwanted part to about 5.1/9.0, and 24 rounds leave roughly a
      // millionth.
      for (int round = 0; round < 24; ++round) {
        Vec3 w;
        for (int a = 0; a < 3; ++a) w[a] = trace * v[a] - (s[a][0] * v[0] + s[a][1] * v[1] + s[a][2] * v[2]);
        const double l = length(w);
        if (!(l > 1e-12)) break;
        v = {w[0] / l, w[1] / l, w[2] / l};
      }
      // The spread along v: near 0 for a plane, a third of the trace for an even blob. From a
      // tenth up the normal stays zero, and fitToSurface skips the point.
      double flatness = 0;
      for (int a = 0; a < 3; ++a) flatness += v[a] * (s[a][0] * v[0] + s[a][1] * v[1] + s[a][2] * v[2]);
      if (flatness < 0.1 * trace) surface.normals[q] = v;
    }
  });
}

}  // namespace

std::uint64_t cellKey(std::int64_t ix, std::int64_t iy, std::int64_t iz) {
  // Masking keeps small negative indices distinct, -1 becoming 2097151 in 21 bits, but indices
  // 2^21 apart in y or z share a key, so grid lookups compare real distances too.
  const auto bits = [](std::int64_t v, int count) { return static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << count) - 1); };
  return bits(iz, 21) | (bits(iy, 21) << 21) | (bits(ix, 22) << 42);
}

std::optional<Surface> Surface::build(const E57File::Points& input, std::size_t target) {
  const std::size_t n = input.positions.size() / 3;
  if (n < 100) return std::nullopt;
  Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min<double>(lo[k], input.positions[3 * i + k]);
      hi[k] = std::max<double>(hi[k], input.positions[3 * i + k]);
    }
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  // Starting at a 2000th of the longest side or coarser holds the thinning's indices to 0 to 2000,
  // well inside the key's bits, as the spacing can then only grow.
  double spacing = std::max(0.001, extent / 2000);
  const auto relative = [&](std::size_t i) {
    return Vec3{input.positions[3 * i] - lo[0], input.positions[3 * i + 1] - lo[1], input.positions[3 * i + 2] - lo[2]};
  };
  // Occupied cells on a surface fall with the square of the cell size, hence the root: 4,000,000
  // cells against a target of 1,000,000 widen the spacing by 2 * 1.02. The eighth widening is not
  // recounted, so the target is approximate.
  for (int round = 0; round < 8; ++round) {
    std::unordered_map<std::uint64_t, char> cells;
    for (std::size_t i = 0; i < n; ++i) cells.emplace(keyOf(relative(i), spacing), 0);
    if (cells.size() <= target) break;
    spacing *= std::sqrt(static_cast<double>(cells.size()) / static_cast<double>(std::max<std::size_t>(target, 1))) * 1.02;
  }
  const bool withNormals = input.normals.size() == input.positions.size();
  struct Cell {
    Vec3 sum{0, 0, 0};
    Vec3 normal{0, 0, 0};
    std::uint64_t count = 0;
  };
  std::unordered_map<std::uint64_t, std::uint32_t> index;
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [it, added] = index.emplace(keyOf(relative(i), spacing), static_cast<std::uint32_t>(cells.size()));
    if (added) cells.emplace_back();
    Cell& cell = cells[it->second];
    for (int k = 0; k < 3; ++k) cell.sum[k] += input.positions[3 * i + k];
    ++cell.count;
    if (withNormals) {
      const Vec3 m{input.normals[3 * i], input.normals[3 * i + 1], input.normals[3 * i + 2]};
      // Normals of one surface may face either way, so they are flipped to agree with the sum so
      // far; (0, 0, 1) and (0, 0, -1) add up instead of cancelling.
      const double sign = m[0] * cell.normal[0] + m[1] * cell.normal[1] + m[2] * cell.normal[2] < 0 ? -1.0 : 1.0;
      for (int k = 0; k < 3; ++k) cell.normal[k] += sign * m[k];
    }
  }
  Surface surface;
  surface.spacing = spacing;
  surface.gridCell = std::max(0.03, 3 * spacing);
  for (const Cell& cell : cells) {
    surface.points.push_back({cell.sum[0] / cell.count, cell.sum[1] / cell.count, cell.sum[2] / cell.count});
    if (withNormals) {
      const double l = length(cell.normal);
      surface.normals.push_back(l > 1e-6 ? Vec3{cell.normal[0] / l, cell.normal[1] / l, cell.normal[2] / l} : Vec3{0, 0, 0});
    }
  }
  // These keys use the points' own coordinates, not the offsets from lo used for thinning, and
  // nearest has to do the same. estimateNormals searches this grid, so it runs after.
  for (std::uint32_t i = 0; i < surface.points.size(); ++i)
    surface.grid[keyOf(surface.points[i], surface.gridCell)].push_back(i);
  if (!withNormals) estimateNormals(surface);
  return surface;
}

// Looks within one grid cell first and widens to two if that fails. A point outside the first 27
// cells is at least gridCell away, so it can't beat a first-pass hit. The limit is exclusive: with
// gridCell 0.075, a point must be closer than 0.15.
std::optional<std::uint32_t> Surface::nearest(const Vec3& position) const {
  const std::int64_t c[3] = {cellOf(position[0], gridCell), cellOf(position[1], gridCell), cellOf(position[2], gridCell)};
  for (int r = 1; r <= 2; ++r) {
    double best = (r * gridCell) * (r * gridCell);
    std::optional<std::uint32_t> found;
    for (int dz = -r; dz <= r; ++dz)
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          const auto it = grid.find(cellKey(c[0] + dx, c[1] + dy, c[2] + dz));
          if (it == grid.end()) continue;
          for (std::uint32_t i : it->second) {
            const Vec3& p = points[i];
            const double d = (p[0] - position[0]) * (p[0] - position[0]) + (p[1] - position[1]) * (p[1] - position[1]) +
                             (p[2] - position[2]) * (p[2] - position[2]);
            if (d < best) {
              best = d;
              found = i;
            }
          }
        }
    if (found) return found;
  }
  return std::nullopt;
}

std::vector<float> Surface::normalsAt(const std::vector<float>& positions) const {
  std::vector<float> out(positions.size(), 0.0f);
  const std::size_t n = positions.size() / 3;
  const std::size_t per = (n + 63) / 64;
  parallelFor(64, [&](std::uint64_t item) {
    for (std::size_t i = item * per; i < std::min(n, (item + 1) * per); ++i) {
      const auto at = nearest({positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]});
      if (!at) continue;
      for (int k = 0; k < 3; ++k) out[3 * i + k] = static_cast<float>(normals[*at][k]);
    }
  });
  return out;
}

// Each round pairs the moved points anew with their nearest surface points and solves a weighted
// least-squares step of three turn and three shift unknowns. A flipped normal changes the sign of
// both row and distance, so which way normals face doesn't matter.
std::optional<SurfaceFit> fitToSurface(const std::vector<Vec3>& points, const Surface& surface, const depth::Similarity& start) {
  if (points.size() < 50) return std::nullopt;
  SurfaceFit fit;
  fit.similarity = start;
  double previousScale = 0.0;
  for (int iteration = 1; iteration <= 30; ++iteration) {
    const depth::Similarity& s = fit.similarity;
    struct Match {
      Vec3 p, n;
      double d;
    };
    std::vector<Match> matches;
    for (const Vec3& x : points) {
      const depth::D3 r = s.rotation.apply({x[0], x[1], x[2]});
      const Vec3 p{s.scale * r.x + s.translation.x, s.scale * r.y + s.translation.y, s.scale * r.z + s.translation.z};
      const auto q = surface.nearest(p);
      if (!q) continue;
      const Vec3& n = surface.normals[*q];
      if (!(n[0] * n[0] + n[1] * n[1] + n[2] * n[2] > 0.5)) continue;
      const Vec3& o = surface.points[*q];
      matches.push_back({p, n, (p[0] - o[0]) * n[0] + (p[1] - o[1]) * n[1] + (p[2] - o[2]) * n[2]});
    }
    if (matches.size() < 50) return std::nullopt;
    std::vector<double> distances;
    for (const Match& m : matches) distances.push_back(std::fabs(m.d));
    const double m = median(distances);
    // Measured before this round's step, so medianAfter is the distance the last round started
    // from.
    if (iteration == 1) fit.medianBefore = m;
    fit.medianAfter = m;
    fit.matched = matches.size();
    for (double& d : distances) d = std::fabs(d - m);
    const double mad = median(distances);
    // The width shrinks by at most 30 percent a round, so that points still far off keep their
    // pull early on: a first median of 0.2 gives at least 0.6, then 0.42, then 0.294.
    const double falling = iteration == 1 ? 3 * m : 0.7 * previousScale;
    const double j = std::max({1.5 * surface.spacing, 0.01, 3 * mad, falling});
    previousScale = j;

    Vec3 c{0, 0, 0};
    for (const Match& match : matches)
      for (int k = 0; k < 3; ++k) c[k] += match.p[k] / static_cast<double>(matches.size());
    depth::Matrix a(6, std::vector<double>(6, 0.0));
    std::vector<double> b(6, 0.0);
    for (const Match& match : matches) {
      const Vec3 r{match.p[0] - c[0], match.p[1] - c[1], match.p[2] - c[2]};
      const double row[6] = {r[1] * match.n[2] - r[2] * match.n[1], r[2] * match.n[0] - r[0] * match.n[2],
                             r[0] * match.n[1] - r[1] * match.n[0], match.n[0], match.n[1], match.n[2]};
      const double q = match.d / j;
      // Outliers fade fast: weight 1 on the plane, 1/4 at distance j, 1/100 at 3 * j.
      const double w = 1.0 / ((1 + q * q) * (1 + q * q));
      for (int u = 0; u < 6; ++u) {
        for (int v = 0; v < 6; ++v) a[u][v] += w * row[u] * row[v];
        b[u] -= w * row[u] * match.d;
      }
    }
    double diagonal = 0;
    for (int u = 0; u < 6; ++u) diagonal += a[u][u];
    // A single flat wall leaves sliding along it undetermined; this small addition keeps such
    // directions from making the system singular.
    for (int u = 0; u < 6; ++u) a[u][u] += 1e-6 * diagonal;
    const std::optional<std::vector<double>> x = depth::solveLinear(a, b);
    if (!x) return std::nullopt;
    const Vec3 omega{(*x)[0], (*x)[1], (*x)[2]};
    const depth::D3 tau{(*x)[3], (*x)[4], (*x)[5]};
    const double theta = length(omega);
    const depth::Mat3 turn = theta > 1e-12
                                 ? depth::rotationFromAxisAngle({omega[0] / theta, omega[1] / theta, omega[2] / theta}, theta)
                                 : depth::Mat3{};
    fit.similarity.rotation = turn.compose(fit.similarity.rotation);
    // s refers to fit.similarity, whose rotation is already replaced; its translation is still the
    // old one here and is turned about c, the matches' centre, before it is assigned.
    const depth::D3 shifted = turn.apply({s.translation.x - c[0], s.translation.y - c[1], s.translation.z - c[2]});
    fit.similarity.translation = {shifted.x + c[0] + tau.x, shifted.y + c[1] + tau.y, shifted.z + c[2] + tau.z};
    if (theta < 1e-7 && std::sqrt(tau.x * tau.x + tau.y * tau.y + tau.z * tau.z) < 1e-6) break;
  }
  return fit;
}

E57File::Points scanPoints(const ScanRecord& record, const std::function<void(double)>& progress) {
  const std::string name = fileNameOf(record.source);
  const std::size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension == ".las") {
    LASFile las(record.source);
    E57File::Points points = las.points(progress ? std::function<void(double)>([&](double f) { progress(f * 0.7); })
                                                 : std::function<void(double)>());
    if (points.positions.size() < 3) throw Error(name + " has no point cloud.");
    if (progress) progress(0.75);
    // The surface is thinned to about a million points, yet the full list takes its normals from
    // it. Below 100 points there is no surface and the normals stay as read.
    if (const std::optional<Surface> surface = Surface::build(points, 1000000))
      points.normals = surface->normalsAt(points.positions);
    if (progress) progress(1.0);
    return points;
  }
  E57File file(record.source);
  if (record.cloud < 0 || static_cast<std::size_t>(record.cloud) >= file.clouds.size())
    throw Error(name + " has no point cloud.");
  return file.points(file.clouds[static_cast<std::size_t>(record.cloud)], progress);
}

}  // namespace vesk::ScanPlacement
