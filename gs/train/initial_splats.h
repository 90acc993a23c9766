#pragma once

#include "files/splat_params.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::gs {

// Clouds of fewer points than this are padded with random ones (with fillSparse).
inline constexpr std::size_t kSparsePoints = 100;

struct InitialSplatOptions {
  std::uint64_t count = 1;        // splats wanted; treated as at least 1
  bool randomSample = false;      // shuffle the points and fill up to count with jittered copies
  float initialOpacity = 0.1f;    // opacity of every new splat, 0..1
  float scaleMultiplier = 1.0f;   // factor on the neighbour distance
  float sceneRadius = 1.0f;       // half size of the random-fill box, world units
  std::array<float, 3> sceneCentre{0.0f, 0.0f, 0.0f};  // centre of that box
  bool fillSparse = true;         // pad clouds of fewer than 100 points with random ones
  std::uint64_t seed = 0;
};

// The starting splat set of a run: one splat per (sampled) sparse point, coloured from it and
// sized by the mean distance to its three nearest neighbours, unrotated, with the given opacity.
// positions holds x, y, z and colours r, g, b per point (colours at least as long as positions).
// The result depends only on the points and the options, not on the thread count.
SplatParams initialSplats(std::span<const float> positions, std::span<const std::uint8_t> colours,
                          const InitialSplatOptions& options);

// A k-d tree over the caller's positions (x, y, z floats), which must outlive it. It holds a
// permutation of the point indices; node mid = (lo + hi) / 2 of a range splits it on the range's
// axis (x, y, z, x, ... by depth).
class PointKdTree {
 public:
  explicit PointKdTree(std::span<const float> positions);

  std::size_t size() const { return order_.size(); }

  // Lowers best (four squared distances, ascending; start them at +infinity) with the points of
  // [lo, hi) nearer to query; axis is the range's splitting axis. The whole tree is
  // nearest4(0, size(), 0, query, best).
  void nearest4(std::size_t lo, std::size_t hi, int axis, const float query[3],
                std::array<float, 4>& best) const;

 private:
  void build(std::size_t lo, std::size_t hi, int axis);
  const float* point(std::size_t node) const { return positions_.data() + 3 * order_[node]; }

  std::span<const float> positions_;
  std::vector<std::uint32_t> order_;
};

}  // namespace vesk::gs
