#pragma once

#include "mesh/mesh_types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// Edge-collapse simplification ordered by quadric error, in double precision. Open edges are
// held by constraint planes; collapses that break the topology or flip a triangle are refused.
namespace vesk::gs {

// Upper triangle of a symmetric 4 × 4 matrix: a², ab, ac, ad, b², bc, bd, c², cd, d².
struct Quadric {
  std::array<double, 10> q{};

  // The plane n·x + d = 0 (n unit) with weight w.
  static Quadric plane(const std::array<double, 3>& n, double d, double w);
  Quadric& operator+=(const Quadric& other);
  double error(const std::array<double, 3>& p) const;
  // The point of least error; none when the system is singular or the answer not finite.
  std::optional<std::array<double, 3>> minimiser() const;
};

// Working state of one simplification; lives inside simplifySurface only.
class QuadricSimplifier {
 public:
  QuadricSimplifier(std::vector<std::array<double, 3>> positions,
                    std::vector<std::array<std::int32_t, 3>> triangles);

  void pushEdge(std::int32_t a, std::int32_t b);
  void collapseTo(std::uint64_t target, const Cancel& cancel);
  bool keepsOrientation(std::int32_t v, const std::array<double, 3>& position, std::int32_t other) const;
  std::vector<std::int32_t> neighbours(std::int32_t v) const;

  std::uint64_t aliveCount() const { return aliveCount_; }
  std::vector<std::array<double, 3>> takePositions() { return std::move(positions_); }
  std::vector<std::array<std::int32_t, 3>> liveTriangles() const;

 private:
  struct Candidate {
    double cost = 0.0;
    std::int32_t a = 0, b = 0;  // b merges into a
    std::int32_t stampA = 0, stampB = 0;
    std::array<double, 3> position{};
  };
  bool alive(std::size_t t) const { return (alive_[t >> 5] >> (t & 31)) & 1u; }
  void kill(std::size_t t) { alive_[t >> 5] &= ~(1u << (t & 31)); }
  void collectNeighbours(std::int32_t v, std::vector<std::int32_t>& out) const;
  void heapPush(const Candidate& c);
  Candidate heapPop();

  std::vector<std::array<double, 3>> positions_;
  std::vector<std::array<std::int32_t, 3>> triangles_;
  std::vector<std::uint32_t> alive_;
  std::vector<std::vector<std::int32_t>> incident_;
  std::vector<Quadric> quadrics_;
  std::vector<std::int32_t> stamps_;
  std::vector<Candidate> heap_;
  std::uint64_t aliveCount_ = 0;
  double averageEdge_ = 1e-12;
  std::vector<std::int32_t> scratchA_, scratchB_;  // neighbour lists of the collapse loop, reused
};

// Simplifies in place to at most target triangles (as far as collapses allow). A target of 0,
// or one the mesh already meets, leaves it untouched; merged-away vertices stay in the list.
void simplifySurface(SurfaceMesh& mesh, std::uint64_t target, const Cancel& cancel);

}  // namespace vesk::gs
