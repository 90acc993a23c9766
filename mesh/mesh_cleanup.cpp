/*
 * Removes small loose pieces from a surface and closes small holes in it, both in place. What is
 * connected is decided by vertex indices alone, so vertices at the same place with different
 * indices count as apart; size is measured with an axis-aligned Box. Existing positions are never
 * removed or renumbered: dropping pieces can leave vertices unused, and filling holes can append
 * new ones.
 */
#include "mesh/mesh_cleanup.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk::gs {
namespace {

// Starts inside out, so the first point grown sets both corners.
struct Box {
  std::array<double, 3> lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::infinity()};
  std::array<double, 3> hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  void grow(const std::array<double, 3>& p) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  double diagonal() const {
    const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
    return std::sqrt(x * x + y * y + z * z);
  }
  double largestSide() const { return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}); }
};

// Direction matters: (1, 2) gives 0x100000002 and (2, 1) gives 0x200000001. The unsigned 32-bit
// cast keeps a negative b from spilling into a's half.
std::uint64_t directedKey(std::int32_t a, std::int32_t b) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

}  // namespace

void dropSmallPieces(SurfaceMesh& mesh, double fraction) {
  if (mesh.triangles.empty()) return;
  std::vector<std::int32_t> parent(mesh.positions.size());
  std::iota(parent.begin(), parent.end(), 0);
  const auto find = [&parent](std::int32_t v) {
    while (parent[v] != v) {
      // Halves the path while walking it, which keeps later searches short.
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  };
  for (const auto& t : mesh.triangles) {
    const std::int32_t ra = find(t[0]);
    parent[find(t[1])] = ra;
    parent[find(t[2])] = ra;
  }
  std::unordered_map<std::int32_t, Box> pieces;
  Box whole;
  for (const auto& t : mesh.triangles) {
    Box& box = pieces[find(t[0])];
    for (std::int32_t v : t) {
      box.grow(mesh.positions[v]);
      whole.grow(mesh.positions[v]);
    }
  }
  // With a whole diagonal of 10 and a fraction of 0.05, pieces under 0.5 go. The test is strict,
  // so a piece exactly at the threshold stays.
  const double threshold = fraction * whole.diagonal();
  std::erase_if(mesh.triangles, [&](const std::array<std::int32_t, 3>& t) {
    return pieces[find(t[0])].diagonal() < threshold;
  });
}

std::int64_t fillSmallHoles(SurfaceMesh& mesh, double maxSize) {
  if (mesh.triangles.empty() || !(maxSize > 0.0)) return 0;
  std::unordered_set<std::uint64_t> directed;
  directed.reserve(mesh.triangles.size() * 3);
  for (const auto& t : mesh.triangles)
    for (int e = 0; e < 3; ++e) directed.insert(directedKey(t[e], t[(e + 1) % 3]));

  // Entries in order of first appearance, so the fill is the same on every run.
  std::unordered_map<std::int32_t, std::size_t> entryOf;
  std::vector<std::int32_t> starts;
  std::vector<std::vector<std::int32_t>> outgoing;
  std::size_t n = 0;
  for (const auto& t : mesh.triangles) {
    for (int e = 0; e < 3; ++e) {
      const std::int32_t a = t[e], b = t[(e + 1) % 3];
      // An edge whose reverse is also present is shared by two faces; the others form the rims,
      // kept in the direction of their triangle.
      if (directed.count(directedKey(b, a))) continue;
      auto [it, added] = entryOf.try_emplace(a, outgoing.size());
      if (added) {
        starts.push_back(a);
        outgoing.emplace_back();
      }
      outgoing[it->second].push_back(b);
      ++n;
    }
  }

  std::int64_t filled = 0;
  std::vector<std::int32_t> loop;
  for (std::size_t entry = 0; entry < starts.size(); ++entry) {
    const std::int32_t s = starts[entry];
    while (!outgoing[entry].empty()) {
      loop.assign(1, s);
      std::int32_t u = outgoing[entry].back();
      // Rim edges are taken out as they are walked, so none is used twice and the walk ends even
      // where rims meet at a vertex.
      outgoing[entry].pop_back();
      bool closed = true;
      while (u != s) {
        loop.push_back(u);
        const auto it = entryOf.find(u);
        if (it == entryOf.end() || outgoing[it->second].empty() || loop.size() > n) {
          closed = false;
          break;
        }
        const std::int32_t next = outgoing[it->second].back();
        outgoing[it->second].pop_back();
        u = next;
      }
      if (!closed || loop.size() < 3) continue;
      Box box;
      for (std::int32_t v : loop) box.grow(mesh.positions[v]);
      // The outer rim of an open surface is a loop as well; its size is all that keeps it from
      // being closed.
      if (box.largestSide() > maxSize) continue;
      const std::size_t k = loop.size();
      if (k == 3) {
        // Loops run in the direction of their triangles, so new faces take the vertices backwards
        // to face the same way.
        mesh.triangles.push_back({loop[2], loop[1], loop[0]});
      } else {
        std::array<double, 3> centre{0.0, 0.0, 0.0};
        for (std::int32_t v : loop)
          for (int c = 0; c < 3; ++c) centre[c] += mesh.positions[v][c];
        for (double& c : centre) c /= static_cast<double>(k);
        const auto added = static_cast<std::int32_t>(mesh.positions.size());
        mesh.positions.push_back(centre);
        // A rim of four vertices gets one centre and four triangles.
        for (std::size_t i = 0; i < k; ++i) mesh.triangles.push_back({added, loop[(i + 1) % k], loop[i]});
      }
      ++filled;
    }
  }
  return filled;
}

}  // namespace vesk::gs
