/*
 * Shrinks a triangle mesh by repeatedly merging the two ends of the cheapest edge until a target
 * count is met or no candidate is left. The constructor builds one error quadric per vertex and
 * queues each distinct edge; collapseTo then pops candidates, tests them, merges vertex b into a
 * and queues a's edges again. Queue entries are never edited: each carries the stamps its two
 * vertices had, and a changed stamp makes it void. Killed triangles are only marked, so walks over
 * incident_ have to test alive.
 */
#include "mesh/quadric_simplifier.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vesk::gs {
namespace {

using Vec = std::array<double, 3>;

Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length(const Vec& a) { return std::sqrt(dot(a, a)); }

constexpr std::uint32_t kCancelPollMask = 65535;  // poll once every 65,536 pops

}  // namespace

// Stores w times the outer product of (a, b, c, d), so error(p) yields w times the squared
// distance to the plane. With n = (0, 0, 1), d = -1, w = 2, a point at z = 4 costs 32 - 16 + 2 =
// 18.
Quadric Quadric::plane(const Vec& n, double d, double w) {
  const double a = n[0], b = n[1], c = n[2];
  Quadric r;
  r.q = {w * a * a, w * a * b, w * a * c, w * a * d, w * b * b, w * b * c, w * b * d, w * c * c, w * c * d, w * d * d};
  return r;
}

Quadric& Quadric::operator+=(const Quadric& other) {
  for (int i = 0; i < 10; ++i) q[i] += other.q[i];
  return *this;
}

double Quadric::error(const Vec& p) const {
  const double x = p[0], y = p[1], z = p[2];
  return x * x * q[0] + 2 * x * y * q[1] + 2 * x * z * q[2] + 2 * x * q[3] + y * y * q[4] + 2 * y * z * q[5] +
         2 * y * q[6] + z * z * q[7] + 2 * z * q[8] + q[9];
}

// Sets the gradient of error to zero and solves the resulting 3 × 3 system by Cramer's rule.
std::optional<Vec> Quadric::minimiser() const {
  const double a00 = q[0], a01 = q[1], a02 = q[2], a11 = q[4], a12 = q[5], a22 = q[7];
  const double b0 = -q[3], b1 = -q[6], b2 = -q[8];
  const double det = a00 * (a11 * a22 - a12 * a12) - a01 * (a01 * a22 - a12 * a02) + a02 * (a01 * a12 - a11 * a02);
  const double s = std::max(1e-300, a00 + a11 + a22);
  // The determinant grows with the cube of the weights, so it is compared with the cube of the
  // trace. A flat patch has planes in one direction only, gives 0 and has no single minimum. The
  // negated test also turns away NaN.
  if (!(std::abs(det) > 1e-12 * s * s * s)) return std::nullopt;
  const double x = (b0 * (a11 * a22 - a12 * a12) - a01 * (b1 * a22 - a12 * b2) + a02 * (b1 * a12 - a11 * b2)) / det;
  const double y = (a00 * (b1 * a22 - a12 * b2) - b0 * (a01 * a22 - a12 * a02) + a02 * (a01 * b2 - b1 * a02)) / det;
  const double z = (a00 * (a11 * b2 - b1 * a12) - a01 * (a01 * b2 - b1 * a02) + b0 * (a01 * a12 - a11 * a02)) / det;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return std::nullopt;
  return Vec{x, y, z};
}

QuadricSimplifier::QuadricSimplifier(std::vector<Vec> positions, std::vector<std::array<std::int32_t, 3>> triangles)
    : positions_(std::move(positions)), triangles_(std::move(triangles)) {
  const std::size_t t = triangles_.size();
  // One bit a triangle, rounded up to whole words: 33 triangles take two words, and triangle 32 is
  // bit 0 of the second.
  alive_.assign((t + 31) / 32, 0u);
  for (std::size_t i = 0; i < t; ++i) alive_[i >> 5] |= 1u << (i & 31);
  aliveCount_ = t;
  incident_.resize(positions_.size());
  quadrics_.resize(positions_.size());
  stamps_.assign(positions_.size(), 0);
  for (std::size_t i = 0; i < t; ++i)
    for (std::int32_t v : triangles_[i]) incident_[v].push_back(static_cast<std::int32_t>(i));

  double edgeSum = 0.0;
  for (const auto& tri : triangles_) {
    const Vec& pa = positions_[tri[0]];
    const Vec& pb = positions_[tri[1]];
    const Vec& pc = positions_[tri[2]];
    // One edge a triangle is enough here, because the mean only sets the scale of the
    // degenerate-area limit in keepsOrientation.
    edgeSum += length(sub(pa, pb));
    const Vec n = cross(sub(pb, pa), sub(pc, pa));
    const double len = length(n);
    if (len > 0.0) {
      const Vec unit{n[0] / len, n[1] / len, n[2] / len};
      // The weight is the triangle's area, so splitting a flat face into smaller triangles does
      // not change its total pull.
      const Quadric plane = Quadric::plane(unit, -dot(unit, pa), len / 2.0);
      for (std::int32_t v : tri) quadrics_[v] += plane;
    }
  }
  averageEdge_ = std::max(1e-12, edgeSum / static_cast<double>(std::max<std::size_t>(1, t)));

  struct Edge {
    std::int32_t lo, hi, triangle;
  };
  std::vector<Edge> edges;
  edges.reserve(t * 3);
  for (std::size_t i = 0; i < t; ++i) {
    const auto& tri = triangles_[i];
    for (int e = 0; e < 3; ++e) {
      const std::int32_t a = tri[e], b = tri[(e + 1) % 3];
      edges.push_back({std::min(a, b), std::max(a, b), static_cast<std::int32_t>(i)});
    }
  }
  // Brings the copies of an undirected edge together; a run's length is then the number of
  // triangles on that edge.
  std::sort(edges.begin(), edges.end(),
            [](const Edge& x, const Edge& y) { return std::tie(x.lo, x.hi) < std::tie(y.lo, y.hi); });
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i + 1;
    while (j < edges.size() && edges[j].lo == edges[i].lo && edges[j].hi == edges[i].hi) ++j;
    const Edge& e = edges[i];
    // A run of one is an open edge. Its extra plane holds the edge and stands at right angles to
    // the triangle, so sliding along the border is free while pulling it inward is costly. An edge
    // of length 0.5 gets weight 100 × 0.25 = 25.
    if (j - i == 1) {
      const auto& tri = triangles_[e.triangle];
      const Vec f = cross(sub(positions_[tri[1]], positions_[tri[0]]), sub(positions_[tri[2]], positions_[tri[0]]));
      const Vec along = sub(positions_[e.hi], positions_[e.lo]);
      const Vec n = cross(along, f);
      const double len = length(n);
      if (len > 0.0) {
        const Vec unit{n[0] / len, n[1] / len, n[2] / len};
        const Quadric plane = Quadric::plane(unit, -dot(unit, positions_[e.lo]), 100.0 * dot(along, along));
        quadrics_[e.lo] += plane;
        quadrics_[e.hi] += plane;
      }
    }
    i = j;
  }
  // Only once every constraint plane is in place: a candidate's cost reads both quadrics.
  for (std::size_t i = 0; i < edges.size(); ++i)
    if (i == 0 || edges[i].lo != edges[i - 1].lo || edges[i].hi != edges[i - 1].hi) pushEdge(edges[i].lo, edges[i].hi);
}

// Prices the merge with the sum of both quadrics and picks the cheapest of midpoint, either end
// and the quadric's own minimum. Comparisons are strict, so where all cost the same, as on a flat
// patch, the midpoint stays.
void QuadricSimplifier::pushEdge(std::int32_t a, std::int32_t b) {
  Quadric q = quadrics_[a];
  q += quadrics_[b];
  const Vec& pa = positions_[a];
  const Vec& pb = positions_[b];
  const Vec m{(pa[0] + pb[0]) / 2, (pa[1] + pb[1]) / 2, (pa[2] + pb[2]) / 2};
  Vec best = m;
  double bestError = q.error(m);
  if (const double e = q.error(pa); e < bestError) {
    best = pa;
    bestError = e;
  }
  if (const double e = q.error(pb); e < bestError) {
    best = pb;
    bestError = e;
  }
  if (const auto x = q.minimiser()) {
    // A nearly singular system can put its minimum far from the surface, so it counts only within
    // four edge lengths of the midpoint.
    if (length(sub(*x, m)) < 4.0 * length(sub(pb, pa)) + 1e-12) {
      if (const double e = q.error(*x); e < bestError) {
        best = *x;
        bestError = e;
      }
    }
  }
  // Rounding can push the error of a perfect fit slightly below zero. The stamps are read now, so
  // callers must bump them before pushing.
  heapPush({std::max(0.0, bestError), a, b, stamps_[a], stamps_[b], best});
}

void QuadricSimplifier::heapPush(const Candidate& c) {
  heap_.push_back(c);
  std::size_t i = heap_.size() - 1;
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(heap_[parent].cost > heap_[i].cost)) break;
    std::swap(heap_[parent], heap_[i]);
    i = parent;
  }
}

// Needs a non-empty heap. The last entry takes the root's place and sinks below its cheaper child
// until the order holds again.
QuadricSimplifier::Candidate QuadricSimplifier::heapPop() {
  Candidate top = heap_.front();
  heap_.front() = heap_.back();
  heap_.pop_back();
  std::size_t i = 0;
  const std::size_t n = heap_.size();
  while (true) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t least = i;
    if (l < n && heap_[l].cost < heap_[least].cost) least = l;
    if (r < n && heap_[r].cost < heap_[least].cost) least = r;
    if (least == i) break;
    std::swap(heap_[i], heap_[least]);
    i = least;
  }
  return top;
}

std::vector<std::int32_t> QuadricSimplifier::neighbours(std::int32_t v) const {
  std::vector<std::int32_t> result;
  collectNeighbours(v, result);
  return result;
}

void QuadricSimplifier::collectNeighbours(std::int32_t v, std::vector<std::int32_t>& out) const {
  out.clear();
  for (std::int32_t t : incident_[v]) {
    if (!alive(t)) continue;
    for (std::int32_t u : triangles_[t])
      if (u != v && std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
}

// Tries v at the new position in each live triangle around it. Triangles that also hold other are
// skipped, since the collapse removes them.
bool QuadricSimplifier::keepsOrientation(std::int32_t v, const Vec& position, std::int32_t other) const {
  const double degenerate = 1e-12 * averageEdge_ * averageEdge_;
  for (std::int32_t t : incident_[v]) {
    if (!alive(t)) continue;
    const auto& tri = triangles_[t];
    if (tri[0] == other || tri[1] == other || tri[2] == other) continue;
    Vec p[3] = {positions_[tri[0]], positions_[tri[1]], positions_[tri[2]]};
    const Vec before = cross(sub(p[1], p[0]), sub(p[2], p[0]));
    for (int k = 0; k < 3; ++k)
      if (tri[k] == v) p[k] = position;
    const Vec after = cross(sub(p[1], p[0]), sub(p[2], p[0]));
    const double la = length(after), lb = length(before);
    if (la <= degenerate) return false;
    // The lengths cancel out, leaving the cosine between old and new normal: a turn beyond about
    // 78 degrees is refused. A triangle that had no area before has no direction to compare.
    if (lb > 0.0 && dot(after, before) < 0.2 * la * lb) return false;
  }
  return true;
}

// An inner edge usually takes two triangles with it, so the count may end below target: 101 with a
// target of 100 becomes 99. Refused candidates are dropped and return only when a later collapse
// queues that edge again.
void QuadricSimplifier::collapseTo(std::uint64_t target, const Cancel& cancel) {
  if (target >= aliveCount_) return;
  std::uint32_t pops = 0;
  while (!heap_.empty()) {
    const Candidate c = heapPop();
    if ((++pops & kCancelPollMask) == 0) pollCancel(cancel);
    // One end has moved or merged since this was queued, so its cost and position no longer apply.
    if (c.stampA != stamps_[c.a] || c.stampB != stamps_[c.b]) continue;
    std::vector<std::int32_t>& na = scratchA_;
    std::vector<std::int32_t>& nb = scratchB_;
    collectNeighbours(c.a, na);
    // Also rejects an edge from a vertex to itself, as collectNeighbours leaves out the vertex.
    if (std::find(na.begin(), na.end(), c.b) == na.end()) continue;
    collectNeighbours(c.b, nb);
    std::size_t shared = 0;
    for (std::int32_t u : na)
      if (std::find(nb.begin(), nb.end(), u) != nb.end()) ++shared;
    std::size_t joint = 0;
    for (std::int32_t t : incident_[c.a]) {
      if (!alive(t)) continue;
      const auto& tri = triangles_[t];
      if (tri[0] == c.b || tri[1] == c.b || tri[2] == c.b) ++joint;
    }
    // Each triangle on the edge accounts for one shared neighbour. Three shared neighbours but two
    // triangles means a ring around a neck, and merging would pinch it shut.
    if (shared != joint) continue;
    if (!keepsOrientation(c.a, c.position, c.b) || !keepsOrientation(c.b, c.position, c.a)) continue;

    positions_[c.a] = c.position;
    quadrics_[c.a] += quadrics_[c.b];
    for (std::int32_t t : incident_[c.b]) {
      if (!alive(t)) continue;
      auto& tri = triangles_[t];
      if (tri[0] == c.a || tri[1] == c.a || tri[2] == c.a) {
        kill(t);
        --aliveCount_;
      } else {
        for (std::int32_t& v : tri)
          if (v == c.b) v = c.a;
        // The check above ensures a differs from b, so this never grows the list being walked.
        incident_[c.a].push_back(t);
      }
    }
    incident_[c.b].clear();
    std::erase_if(incident_[c.a], [this](std::int32_t t) { return !alive(t); });
    // Voids all older candidates of both vertices, which is why every edge around a is queued
    // afresh below.
    ++stamps_[c.a];
    ++stamps_[c.b];
    collectNeighbours(c.a, na);
    for (std::int32_t n : na) pushEdge(c.a, n);
    if (target >= aliveCount_) return;
  }
}

std::vector<std::array<std::int32_t, 3>> QuadricSimplifier::liveTriangles() const {
  std::vector<std::array<std::int32_t, 3>> result;
  result.reserve(aliveCount_);
  for (std::size_t t = 0; t < triangles_.size(); ++t)
    if (alive(t)) result.push_back(triangles_[t]);
  return result;
}

// The early return has to precede the moves, which take the mesh's arrays until the end. Positions
// keep their numbering, so the surviving triangles need no remapping.
void simplifySurface(SurfaceMesh& mesh, std::uint64_t target, const Cancel& cancel) {
  if (target == 0 || mesh.triangles.size() <= target) return;
  QuadricSimplifier simplifier(std::move(mesh.positions), std::move(mesh.triangles));
  simplifier.collapseTo(target, cancel);
  mesh.triangles = simplifier.liveTriangles();
  mesh.positions = simplifier.takePositions();
}

}  // namespace vesk::gs
