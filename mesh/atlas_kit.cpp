#include "mesh/atlas_kit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <thread>
#include <unordered_map>

namespace vesk::atlas {

using V3 = std::array<double, 3>;

struct Chart {
  std::uint32_t mesh = 0;
  std::vector<std::uint32_t> faces;
  std::vector<std::uint32_t> vertices;     // mesh vertices, in order of first use
  std::vector<std::array<double, 2>> flat;  // one a chart vertex, scene units, from the box corner
  double extent[2] = {0, 0};               // box of the flat coordinates
  std::uint32_t page = 0;
  std::uint32_t x = 0, y = 0;  // texel corner of its footprint
  bool turned = false;         // a quarter turn in the atlas
};

namespace {

V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 unit(const V3& a) {
  const double l = std::sqrt(dot(a, a));
  return l > 0 ? V3{a[0] / l, a[1] / l, a[2] / l} : V3{0, 0, 1};
}

}  // namespace

const char* stringForEnum(AddMeshError error) {
  switch (error) {
    case AddMeshError::Success: return "Success";
    case AddMeshError::IndexOutOfRange: return "Index out of range";
    case AddMeshError::InvalidFaceVertexCount: return "Invalid face vertex count";
    case AddMeshError::InvalidIndexCount: return "Invalid index count";
    default: return "Unspecified error";
  }
}

Atlas::Atlas() = default;
Atlas::~Atlas() = default;

void Atlas::setProgressCallback(ProgressFunc function, void* userData) {
  progressFunction_ = function;
  progressData_ = userData;
}

bool Atlas::progress(ProgressCategory category, int value) {
  return !progressFunction_ || progressFunction_(category, value, progressData_);
}

AddMeshError Atlas::addMesh(const MeshDecl& decl, std::uint32_t meshCountHint) {
  if (inputs_.capacity() < meshCountHint) inputs_.reserve(meshCountHint);
  if (decl.indexCount % 3 != 0) return AddMeshError::InvalidIndexCount;
  if (!decl.vertexPositionData || (decl.indexCount > 0 && !decl.indexData)) return AddMeshError::Error;
  Input input;
  input.positions.resize(3ull * decl.vertexCount);
  const auto* bytes = static_cast<const std::uint8_t*>(decl.vertexPositionData);
  const std::uint32_t stride = decl.vertexPositionStride ? decl.vertexPositionStride : 12;
  for (std::uint32_t v = 0; v < decl.vertexCount; ++v) std::memcpy(&input.positions[3ull * v], bytes + std::uint64_t(v) * stride, 12);
  input.indices.resize(decl.indexCount);
  for (std::uint32_t i = 0; i < decl.indexCount; ++i) {
    const std::uint32_t index = decl.indexFormat == IndexFormat::UInt32
                                    ? static_cast<const std::uint32_t*>(decl.indexData)[i]
                                    : static_cast<const std::uint16_t*>(decl.indexData)[i];
    if (index >= decl.vertexCount) return AddMeshError::IndexOutOfRange;
    input.indices[i] = index;
  }
  inputs_.push_back(std::move(input));
  progress(ProgressCategory::AddMesh, 100);
  return AddMeshError::Success;
}

// Grows charts face by face over shared edges while a face's smoothed normal stays within the cone
// the chart's mean normal allows (the smoothing lets a chart grow across the noise of an extracted
// surface). Each chart is then projected on the plane of its mean normal. Facing that plane is not
// enough to keep a chart from folding over itself (a ramp that winds round, a chart reaching over
// a fold), so the projection is grown again from the seed and takes a face only when the face
// both faces the plane and covers no part of the faces taken before it; the faces left out start
// charts of their own. Charts of one or two faces join a neighbour that they face and do not
// overlap: each would otherwise cost a gutter of its own.
void Atlas::computeCharts(const ChartOptions& options) {
  charts_.clear();
  pageStretch_ = 0.0;
  const double weight = std::max(1e-6f, options.normalDeviationWeight);
  const double cone = std::clamp(1.0 - options.maxCost / (2.0 * weight), -0.2, 0.95);
  constexpr double kFacing = 0.2;  // least cosine between a face and its chart's axis
  for (std::uint32_t m = 0; m < inputs_.size(); ++m) {
    if (!progress(ProgressCategory::ComputeCharts, int(100 * m / std::max<std::size_t>(1, inputs_.size())))) return;
    const Input& input = inputs_[m];
    const std::size_t faces = input.indices.size() / 3;
    const auto p = [&input](std::uint32_t v) {
      return V3{input.positions[3 * v], input.positions[3 * v + 1], input.positions[3 * v + 2]};
    };
    const auto corner = [&input](std::uint32_t f, int k) { return input.indices[3 * f + k]; };
    std::vector<V3> normal(faces);
    std::vector<double> area(faces);
    double edgeSum = 0.0, longest = 0.0;
    for (std::uint32_t f = 0; f < faces; ++f) {
      const V3 a = p(corner(f, 0)), b = p(corner(f, 1)), c = p(corner(f, 2));
      const V3 n = cross(sub(b, a), sub(c, a));
      area[f] = std::sqrt(dot(n, n)) / 2;
      normal[f] = unit(n);
      const V3 ab = sub(b, a), bc = sub(c, b), ca = sub(a, c);
      edgeSum += std::sqrt(dot(ab, ab)) + std::sqrt(dot(bc, bc)) + std::sqrt(dot(ca, ca));
      longest = std::max({longest, dot(ab, ab), dot(bc, bc), dot(ca, ca)});
    }
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> edgeFaces;
    const auto key = [](std::uint32_t a, std::uint32_t b) {
      return (std::uint64_t(std::min(a, b)) << 32) | std::max(a, b);
    };
    for (std::uint32_t f = 0; f < faces; ++f)
      for (int e = 0; e < 3; ++e) edgeFaces[key(corner(f, e), corner(f, (e + 1) % 3))].push_back(f);
    std::vector<std::vector<std::uint32_t>> neighbours(faces);
    for (std::uint32_t f = 0; f < faces; ++f)
      for (int e = 0; e < 3; ++e)
        for (std::uint32_t g : edgeFaces[key(corner(f, e), corner(f, (e + 1) % 3))])
          if (g != f && std::find(neighbours[f].begin(), neighbours[f].end(), g) == neighbours[f].end())
            neighbours[f].push_back(g);
    edgeFaces.clear();
    // Two rounds of area-weighted averaging over edge neighbours.
    std::vector<V3> smooth = normal;
    for (int round = 0; round < 2; ++round) {
      std::vector<V3> next(faces);
      for (std::uint32_t f = 0; f < faces; ++f) {
        V3 sum{0, 0, 0};
        for (int k = 0; k < 3; ++k) sum[k] += smooth[f][k] * area[f];
        for (std::uint32_t g : neighbours[f])
          for (int k = 0; k < 3; ++k) sum[k] += smooth[g][k] * area[g];
        next[f] = dot(sum, sum) > 0 ? unit(sum) : smooth[f];
      }
      smooth = std::move(next);
    }

    // The flat place of every taken face, bucketed on a grid so a new face is only tested against
    // the faces near it.
    // Cells of about two mean edges, but few enough that the longest edge spans at most 64.
    const double cell = std::max({2.0 * edgeSum / std::max<std::size_t>(1, 3 * faces), std::sqrt(longest) / 64, 1e-12});
    const double tolerance = 1e-7 * cell;
    struct Flat {
      V3 axis{0, 0, 1}, u{1, 0, 0}, v{0, 1, 0};
      std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> buckets;
    };
    using Triangle = std::array<std::array<double, 2>, 3>;
    const auto flatten = [&](const Flat& flat, std::uint32_t f) {
      Triangle t;
      for (int k = 0; k < 3; ++k) {
        const V3 q = p(corner(f, k));
        t[k] = {dot(q, flat.u), dot(q, flat.v)};
      }
      return t;
    };
    const auto cellsOf = [cell](const Triangle& t, auto&& visit) {
      const auto lo = [&](int axis) { return std::floor(std::min({t[0][axis], t[1][axis], t[2][axis]}) / cell); };
      const auto hi = [&](int axis) { return std::floor(std::max({t[0][axis], t[1][axis], t[2][axis]}) / cell); };
      for (auto y = static_cast<std::int64_t>(lo(1)); y <= static_cast<std::int64_t>(hi(1)); ++y)
        for (auto x = static_cast<std::int64_t>(lo(0)); x <= static_cast<std::int64_t>(hi(0)); ++x)
          visit((std::uint64_t(std::uint32_t(x)) << 32) | std::uint32_t(y));
    };
    // Interiors meet unless one of the six edge directions separates the two triangles.
    const auto overlap = [tolerance](const Triangle& a, const Triangle& b) {
      for (const Triangle* t : {&a, &b})
        for (int e = 0; e < 3; ++e) {
          const auto& s = (*t)[e];
          const auto& w = (*t)[(e + 1) % 3];
          const double nx = s[1] - w[1], ny = w[0] - s[0];
          const double length = std::sqrt(nx * nx + ny * ny);
          if (!(length > 0)) continue;
          double loA = 1e300, hiA = -1e300, loB = 1e300, hiB = -1e300;
          for (int k = 0; k < 3; ++k) {
            const double da = (a[k][0] * nx + a[k][1] * ny) / length, db = (b[k][0] * nx + b[k][1] * ny) / length;
            loA = std::min(loA, da);
            hiA = std::max(hiA, da);
            loB = std::min(loB, db);
            hiB = std::max(hiB, db);
          }
          if (hiA <= loB + tolerance || hiB <= loA + tolerance) return false;
        }
      return true;
    };
    const auto fits = [&](const Flat& flat, std::uint32_t f, const Triangle& t) {
      if (area[f] <= 0) return true;  // covers nothing
      if (dot(normal[f], flat.axis) < kFacing) return false;
      bool clear = true;
      cellsOf(t, [&](std::uint64_t bucket) {
        if (!clear) return;
        const auto found = flat.buckets.find(bucket);
        if (found == flat.buckets.end()) return;
        for (std::uint32_t g : found->second)
          if (overlap(t, flatten(flat, g))) {
            clear = false;
            return;
          }
      });
      return clear;
    };
    const auto place = [&](Flat& flat, std::uint32_t f, const Triangle& t) {
      if (area[f] > 0) cellsOf(t, [&](std::uint64_t bucket) { flat.buckets[bucket].push_back(f); });
    };

    struct Grown {
      std::vector<std::uint32_t> faces;
      Flat flat;
    };
    std::vector<Grown> grown;
    std::vector<std::int32_t> chartOf(faces, -1);
    std::vector<std::uint32_t> order(faces);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&area](std::uint32_t a, std::uint32_t b) { return area[a] > area[b]; });
    const auto grow = [&](std::uint32_t seed) {
      const auto id = static_cast<std::int32_t>(grown.size());
      std::vector<std::uint32_t> region;
      V3 sum{0, 0, 0};
      std::deque<std::uint32_t> queue{seed};
      chartOf[seed] = id;
      while (!queue.empty()) {
        const std::uint32_t f = queue.front();
        queue.pop_front();
        region.push_back(f);
        for (int k = 0; k < 3; ++k) sum[k] += normal[f][k] * area[f];
        const V3 axis = dot(sum, sum) > 0 ? unit(sum) : smooth[seed];
        for (std::uint32_t g : neighbours[f]) {
          if (chartOf[g] >= 0 || (area[g] > 0 && dot(smooth[g], axis) < cone)) continue;
          chartOf[g] = id;
          queue.push_back(g);
        }
      }
      Grown chart;
      Flat& flat = chart.flat;
      flat.axis = dot(sum, sum) > 0 ? unit(sum) : normal[seed];
      if (area[seed] > 0 && dot(normal[seed], flat.axis) < kFacing) flat.axis = normal[seed];
      const V3 helper = std::abs(flat.axis[0]) < 0.9 ? V3{1, 0, 0} : V3{0, 1, 0};
      flat.u = unit(cross(helper, flat.axis));
      flat.v = cross(flat.axis, flat.u);
      // The seed faces the axis or lies on it, so the first face always fits.
      for (std::uint32_t f : region) chartOf[f] = -2;
      queue.assign(1, seed);
      chartOf[seed] = id;
      while (!queue.empty()) {
        const std::uint32_t f = queue.front();
        queue.pop_front();
        const Triangle t = flatten(flat, f);
        if (f != seed && !fits(flat, f, t)) {
          chartOf[f] = -2;  // may be reached again over another edge
          continue;
        }
        place(flat, f, t);
        chart.faces.push_back(f);
        for (std::uint32_t g : neighbours[f])
          if (chartOf[g] == -2) {
            chartOf[g] = id;
            queue.push_back(g);
          }
      }
      for (std::uint32_t f : region)
        if (chartOf[f] == -2) chartOf[f] = -1;  // left for a chart of its own
      grown.push_back(std::move(chart));
    };
    for (std::uint32_t seed : order)
      if (chartOf[seed] < 0) grow(seed);
    for (std::uint32_t f = 0; f < faces; ++f)
      if (chartOf[f] < 0) grow(f);

    for (std::size_t c = 0; c < grown.size(); ++c) {
      if (grown[c].faces.size() > 2) continue;
      std::vector<std::uint32_t> stay;
      for (std::uint32_t f : grown[c].faces) {
        std::int32_t best = -1;
        double bestFacing = kFacing;
        for (std::uint32_t g : neighbours[f]) {
          const std::int32_t other = chartOf[g];
          if (other < 0 || other == static_cast<std::int32_t>(c) || grown[other].faces.size() <= 2) continue;
          const double facing = area[f] > 0 ? dot(normal[f], grown[other].flat.axis) : 1.0;
          if (facing >= bestFacing && fits(grown[other].flat, f, flatten(grown[other].flat, f))) {
            bestFacing = facing;
            best = other;
          }
        }
        if (best < 0) {
          stay.push_back(f);
          continue;
        }
        chartOf[f] = best;
        grown[best].faces.push_back(f);
        place(grown[best].flat, f, flatten(grown[best].flat, f));
      }
      grown[c].faces = std::move(stay);
    }

    for (const Grown& g : grown) {
      if (g.faces.empty()) continue;
      Chart chart;
      chart.mesh = m;
      chart.faces = g.faces;
      std::unordered_map<std::uint32_t, std::uint32_t> local;
      for (std::uint32_t f : chart.faces)
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t vertex = corner(f, k);
          if (local.try_emplace(vertex, static_cast<std::uint32_t>(chart.vertices.size())).second) {
            chart.vertices.push_back(vertex);
            const V3 q = p(vertex);
            chart.flat.push_back({dot(q, g.flat.u), dot(q, g.flat.v)});
          }
        }
      // Turn the chart so its longest spread runs along x (smaller boxes pack tighter).
      double mean[2] = {0, 0};
      for (const auto& q : chart.flat) {
        mean[0] += q[0];
        mean[1] += q[1];
      }
      mean[0] /= chart.flat.size();
      mean[1] /= chart.flat.size();
      double sxx = 0, sxy = 0, syy = 0;
      for (const auto& q : chart.flat) {
        const double dx = q[0] - mean[0], dy = q[1] - mean[1];
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
      }
      const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);
      const double c = std::cos(angle), s = std::sin(angle);
      double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
      for (auto& q : chart.flat) {
        const double x = q[0] - mean[0], y = q[1] - mean[1];
        q = {c * x + s * y, -s * x + c * y};
        for (int k = 0; k < 2; ++k) {
          lo[k] = std::min(lo[k], q[k]);
          hi[k] = std::max(hi[k], q[k]);
        }
      }
      for (auto& q : chart.flat) q = {q[0] - lo[0], q[1] - lo[1]};
      chart.extent[0] = hi[0] - lo[0];
      chart.extent[1] = hi[1] - lo[1];
      charts_.push_back(std::move(chart));
    }
  }
  chartCount = static_cast<std::uint32_t>(charts_.size());
  progress(ProgressCategory::ComputeCharts, 100);
}

namespace {

// The texels a chart claims, column by column: rows [bottom, top) of each column hold every texel
// whose centre lies within a texel of one of its triangles (the bake claims those within 0.71).
struct Footprint {
  std::vector<std::int32_t> bottom, top;
};

constexpr double kRim = 1.0;  // texels kept around the triangles inside a footprint
// Footprint columns of all charts together, 8 bytes each: a density that would need more (charts
// of slivers, with no area to give it a measure, ask for about 10^9 texels a unit) is lowered.
constexpr double kMaxFootprintColumns = double(1 << 24);

// Corners in footprint texels: flat × tpu, turned a quarter when turned, then kRim from the origin.
Footprint footprintOf(const std::vector<std::array<double, 2>>& flat, const std::vector<std::uint32_t>& corners,
                      const double extent[2], double tpu, bool turned) {
  const auto place = [&](const std::array<double, 2>& q) {
    return turned ? std::array<double, 2>{(extent[1] - q[1]) * tpu + kRim, q[0] * tpu + kRim}
                  : std::array<double, 2>{q[0] * tpu + kRim, q[1] * tpu + kRim};
  };
  const double w = (turned ? extent[1] : extent[0]) * tpu + 2 * kRim;
  const auto columns = static_cast<std::size_t>(std::max(1.0, std::ceil(w)));
  Footprint f{std::vector<std::int32_t>(columns, std::numeric_limits<std::int32_t>::max()),
              std::vector<std::int32_t>(columns, std::numeric_limits<std::int32_t>::min())};
  for (std::size_t t = 0; t + 2 < corners.size(); t += 3) {
    const std::array<double, 2> c[3] = {place(flat[corners[t]]), place(flat[corners[t + 1]]), place(flat[corners[t + 2]])};
    const double lo = std::min({c[0][0], c[1][0], c[2][0]}) - kRim, hi = std::max({c[0][0], c[1][0], c[2][0]}) + kRim;
    for (auto i = static_cast<std::int64_t>(std::max(0.0, std::floor(lo))); i < static_cast<std::int64_t>(columns) && i <= hi; ++i) {
      // The triangle's rows over the slab of centres within kRim of this column's centre.
      const double xa = i + 0.5 - kRim, xb = i + 0.5 + kRim;
      double ylo = 1e300, yhi = -1e300;
      for (int k = 0; k < 3; ++k) {
        const auto& p = c[k];
        const auto& q = c[(k + 1) % 3];
        if (p[0] >= xa && p[0] <= xb) {
          ylo = std::min(ylo, p[1]);
          yhi = std::max(yhi, p[1]);
        }
        for (double x : {xa, xb})
          if ((p[0] - x) * (q[0] - x) < 0) {
            const double y = p[1] + (q[1] - p[1]) * (x - p[0]) / (q[0] - p[0]);
            ylo = std::min(ylo, y);
            yhi = std::max(yhi, y);
          }
      }
      if (ylo > yhi) continue;
      f.bottom[i] = std::min(f.bottom[i], static_cast<std::int32_t>(std::floor(ylo - kRim)));
      f.top[i] = std::max(f.top[i], static_cast<std::int32_t>(std::ceil(yhi + kRim)));
    }
  }
  for (std::size_t i = 0; i < columns; ++i)
    f.bottom[i] = std::max(0, f.bottom[i]);
  return f;
}

}  // namespace

// Charts drop, widest-reaching first, onto the skyline of those placed before, each where it comes
// to rest lowest, upright or turned a quarter; their column profiles nest into one another, so the
// corners of one chart's box take the next. The page is as wide as a square of the charts' area,
// no wider than the resolution; whatever rises above the resolution spills onto further pages.
// A stop asked for between charts leaves nothing packed.
void Atlas::packCharts(const PackOptions& options) {
  const auto stopped = [this] {
    width = height = atlasCount = 0;
    meshes.clear();
  };
  if (!progress(ProgressCategory::PackCharts, 0)) return stopped();
  double total = 0.0, spread = 0.0;
  for (const Chart& chart : charts_) {
    total += std::max(chart.extent[0], 1e-12) * std::max(chart.extent[1], 1e-12);
    spread += chart.extent[0] + (options.rotateCharts ? chart.extent[1] : 0.0);
  }
  const double side = options.resolution ? options.resolution : std::max(64.0, std::sqrt(total) * 64.0);
  double tpu = options.texelsPerUnit;
  if (!(tpu > 0)) tpu = total > 0 ? std::sqrt(0.5 * side * side / total) : 1.0;
  if (spread * tpu > kMaxFootprintColumns) tpu = kMaxFootprintColumns / spread;
  texelsPerUnit = static_cast<float>(tpu);
  const auto gutter = static_cast<std::int32_t>(options.padding + (options.bilinear ? 1u : 0u));
  const auto limit = static_cast<std::int32_t>(side);

  struct Shape {
    Footprint upright, turned;
  };
  std::vector<Shape> shapes(charts_.size());
  std::vector<std::vector<std::uint32_t>> corners(charts_.size());
  double area = 0.0;
  std::int32_t widest = 1;
  const auto share = [this](std::size_t done) { return int(50 * done / std::max<std::size_t>(1, charts_.size())); };
  for (std::size_t c = 0; c < charts_.size(); ++c) {
    if (!progress(ProgressCategory::PackCharts, share(c))) return stopped();
    Chart& chart = charts_[c];
    std::unordered_map<std::uint32_t, std::uint32_t> local;
    for (std::size_t i = 0; i < chart.vertices.size(); ++i) local[chart.vertices[i]] = static_cast<std::uint32_t>(i);
    const Input& input = inputs_[chart.mesh];
    for (std::uint32_t f : chart.faces)
      for (int k = 0; k < 3; ++k) corners[c].push_back(local[input.indices[3 * f + k]]);
    shapes[c].upright = footprintOf(chart.flat, corners[c], chart.extent, tpu, false);
    if (options.rotateCharts) shapes[c].turned = footprintOf(chart.flat, corners[c], chart.extent, tpu, true);
    const Footprint& f = shapes[c].upright;
    std::int32_t tallest = 0;
    for (std::size_t i = 0; i < f.top.size(); ++i)
      if (f.top[i] > f.bottom[i]) {
        area += f.top[i] - f.bottom[i] + gutter;
        tallest = std::max(tallest, f.top[i] - f.bottom[i]);
      }
    area += double(gutter) * (tallest + gutter);
    const std::size_t turned = shapes[c].turned.top.empty() ? f.top.size() : shapes[c].turned.top.size();
    widest = std::max(widest, static_cast<std::int32_t>(std::min(f.top.size(), turned)));
  }
  const auto square = static_cast<std::int32_t>(std::ceil(std::sqrt(area)));

  std::vector<std::uint32_t> order(charts_.size());
  std::iota(order.begin(), order.end(), 0u);
  const auto reach = [this, tpu](std::uint32_t c) { return std::max(charts_[c].extent[0], charts_[c].extent[1]) * tpu; };
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return reach(a) > reach(b); });

  struct Spot {
    std::int32_t x = 0, y = 0;
    bool turned = false;
  };
  struct Drop {
    std::vector<Spot> spots;
    std::int32_t width = 0, height = 0;
  };
  std::atomic<bool> stop{false};  // any dropping worker told to stop ends them all
  const auto drop = [&](std::int32_t pageWidth) {
    Drop result;
    result.spots.resize(charts_.size());
    std::size_t placed = 0;
    // sky[x]: the first free row of column x, gutter included.
    std::vector<std::int32_t> sky(static_cast<std::size_t>(std::max(pageWidth, 1)), gutter);
    constexpr std::int32_t kBlock = 64;  // columns a block; blockLow: the lowest sky of each
    std::vector<std::int32_t> blockLow(sky.size() / kBlock + 1, gutter);
    for (std::uint32_t c : order) {
      if (stop || !progress(ProgressCategory::PackCharts, 50 + share(placed++))) {
        stop = true;
        return result;
      }
      Spot best;
      double bestScore = std::numeric_limits<double>::max();
      for (bool turned : {false, true}) {
        const Footprint& f = turned ? shapes[c].turned : shapes[c].upright;
        if (f.top.empty()) continue;
        const auto w = static_cast<std::int32_t>(f.top.size());
        if (w + 2 * gutter > pageWidth) continue;
        const std::int32_t last = pageWidth - gutter - w;
        const std::int32_t rise = *std::max_element(f.top.begin(), f.top.end());
        // Columns lowest first: they are the likeliest to decide where the chart rests.
        std::vector<std::int32_t> columns;
        for (std::int32_t i = 0; i < w; ++i)
          if (f.top[i] > f.bottom[i]) columns.push_back(i);
        if (columns.empty()) continue;
        std::stable_sort(columns.begin(), columns.end(),
                         [&f](std::int32_t a, std::int32_t b) { return f.bottom[a] < f.bottom[b]; });
        const auto tryAt = [&](std::int32_t x) {
          // The score, the top the chart would reach plus the mean gap it leaves beneath, only
          // grows with every column, so a spot is dropped as soon as it cannot win.
          std::int32_t y = gutter;
          for (std::int32_t i : columns) {
            y = std::max(y, sky[x + i] - f.bottom[i]);
            if (y + rise >= bestScore) return;
          }
          double waste = 0;
          for (std::int32_t i = 0; i < w; ++i)
            if (f.top[i] > f.bottom[i]) waste += y + f.bottom[i] - sky[x + i];
          const double score = y + rise + waste / w;
          if (score < bestScore) {
            bestScore = score;
            best = {x, y, turned};
          }
        };
        // Starting from the lowest point of the skyline sets a low bar at once.
        const auto lowest = std::min_element(sky.begin() + gutter, sky.begin() + last + 1) - sky.begin();
        tryAt(static_cast<std::int32_t>(std::max<std::ptrdiff_t>(gutter, lowest - w / 2)));
        // Skip blocks of spots whose first column alone already rests too high.
        const std::int32_t first = columns.front();
        for (std::int32_t x = gutter; x <= last;) {
          const std::int32_t from = (x + first) / kBlock;
          const std::int32_t low = blockLow[from];
          const std::int32_t next = std::min(last + 1, (from + 1) * kBlock - first);
          if (std::max(gutter, low - f.bottom[first]) + rise >= bestScore) {
            x = std::max(next, x + 1);
            continue;
          }
          for (; x < std::max(next, x + 1) && x <= last; ++x) tryAt(x);
        }
      }
      result.spots[c] = best;
      const Footprint& f = best.turned ? shapes[c].turned : shapes[c].upright;
      const auto w = static_cast<std::int32_t>(f.top.size());
      for (std::int32_t i = 0; i < w; ++i) {
        if (f.top[i] <= f.bottom[i]) continue;
        const std::int32_t rise = best.y + f.top[i] + gutter;
        for (std::int32_t x = std::max(0, best.x + i - gutter); x <= std::min(pageWidth - 1, best.x + i + gutter); ++x) {
          sky[x] = std::max(sky[x], rise);
          std::int32_t& low = blockLow[x / kBlock];
          if (low < rise) low = *std::min_element(sky.begin() + (x / kBlock) * kBlock,
                                                  sky.begin() + std::min<std::int32_t>(pageWidth, (x / kBlock + 1) * kBlock));
        }
        result.height = std::max(result.height, rise);
      }
      result.width = std::max(result.width, best.x + w + gutter);
    }
    return result;
  };
  // A few page widths about the square of the charts' area, dropped side by side: the one whose
  // longer side is least. The first pack of a set of charts picks it, the repacks at other
  // densities keep it.
  std::vector<double> stretches;
  std::vector<std::int32_t> widths;
  for (double stretch : {1.0, 1.1, 1.25, 0.9}) {
    if (pageStretch_ > 0 && stretch != pageStretch_) continue;
    stretches.push_back(stretch);
    widths.push_back(std::max(widest + 2 * gutter, std::min(limit, static_cast<std::int32_t>(std::lround(square * stretch)))));
    if (widths.back() >= limit) break;
  }
  std::vector<Drop> drops(stretches.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t k = 0; k < stretches.size(); ++k) workers.emplace_back([&, k] { drops[k] = drop(widths[k]); });
  }
  if (stop) return stopped();
  std::size_t pick = 0;
  for (std::size_t k = 1; k < drops.size(); ++k)
    if (std::max(drops[k].width, drops[k].height) < std::max(drops[pick].width, drops[pick].height)) pick = k;
  const Drop& packed = drops[pick];
  const double chosen = stretches[pick];
  pageStretch_ = chosen;
  for (std::uint32_t c = 0; c < charts_.size(); ++c) {
    charts_[c].x = static_cast<std::uint32_t>(packed.spots[c].x);
    charts_[c].y = static_cast<std::uint32_t>(packed.spots[c].y);
    charts_[c].turned = packed.spots[c].turned;
    charts_[c].page = static_cast<std::uint32_t>(packed.spots[c].y / std::max(1, limit));
  }
  width = static_cast<std::uint32_t>(packed.width);
  height = static_cast<std::uint32_t>(packed.height);
  atlasCount = charts_.empty() ? 0 : (height + limit - 1) / std::max(1, limit);
  if (atlasCount > 1) width = height = std::max({width, height, static_cast<std::uint32_t>(limit)});

  meshes.assign(inputs_.size(), Mesh{});
  for (std::uint32_t c = 0; c < charts_.size(); ++c) {
    const Chart& chart = charts_[c];
    Mesh& mesh = meshes[chart.mesh];
    const auto base = static_cast<std::uint32_t>(mesh.vertexArray.size());
    std::unordered_map<std::uint32_t, std::uint32_t> local;
    for (std::size_t i = 0; i < chart.vertices.size(); ++i) {
      Vertex vertex;
      vertex.xref = chart.vertices[i];
      const auto& q = chart.flat[i];
      const double u = chart.turned ? (chart.extent[1] - q[1]) * tpu : q[0] * tpu;
      const double v = chart.turned ? q[0] * tpu : q[1] * tpu;
      vertex.uv[0] = static_cast<float>(chart.x + kRim + u);
      vertex.uv[1] = static_cast<float>(chart.y + kRim + v);
      vertex.atlasIndex = static_cast<std::int32_t>(chart.page);
      vertex.chartIndex = static_cast<std::int32_t>(c);
      local[chart.vertices[i]] = base + static_cast<std::uint32_t>(i);
      mesh.vertexArray.push_back(vertex);
    }
    const Input& input = inputs_[chart.mesh];
    for (std::uint32_t f : chart.faces)
      for (int k = 0; k < 3; ++k) mesh.indexArray.push_back(local[input.indices[3 * f + k]]);
  }
  progress(ProgressCategory::PackCharts, 100);
}

}  // namespace vesk::atlas
