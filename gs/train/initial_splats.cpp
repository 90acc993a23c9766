/*
 * Turns a coloured point cloud into the first set of splats. initialSplats copies the input, pads
 * it when sparse, subsamples or shuffles it, then sizes each splat by how far away its neighbours
 * are. Those distances come from neighbourDistances, which builds one PointKdTree and lets several
 * threads query it. A single random state runs through padding, sampling, shuffling and jitter, so
 * adding, dropping or reordering a draw changes the ones that follow for a given seed.
 */
#include "gs/train/initial_splats.h"

#include "gs/train/split_mix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace vesk::gs {
namespace {

constexpr std::uint64_t kMaxFillPoints = 10000;
constexpr std::size_t kBlockPoints = 4096;     // neighbour work handed out per counter step
constexpr float kMinDistance = 0.0001f;

// Mean distance to the three nearest other points of every point, floored.
std::vector<float> neighbourDistances(const std::vector<float>& positions) {
  // The sum is divided by 3 even when fewer neighbours exist: two points 6 apart each get 2, and a
  // lone point gets the floor.
  const std::size_t count = positions.size() / 3;
  std::vector<float> distances(count, 0.0f);
  const PointKdTree tree(positions);
  std::atomic<std::size_t> next{0};
  // Workers claim blocks from the shared counter, so no index is written twice; the tree is only
  // read, which needs no lock.
  const auto work = [&] {
    for (;;) {
      const std::size_t begin = next.fetch_add(kBlockPoints);
      if (begin >= count) return;
      const std::size_t end = std::min(count, begin + kBlockPoints);
      for (std::size_t i = begin; i < end; ++i) {
        std::array<float, 4> best;
        best.fill(std::numeric_limits<float>::infinity());
        tree.nearest4(0, count, 0, positions.data() + 3 * i, best);
        float sum = 0.0f;
        for (int k = 1; k < 4; ++k)  // best[0] is the point itself
          if (std::isfinite(best[k])) sum += std::sqrt(best[k]);
        distances[i] = std::max(sum / 3.0f, kMinDistance);
      }
    }
  };
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  {
    // Leaving this scope joins the jthreads, so distances is complete before it is returned. The
    // calling thread takes blocks as well.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  return distances;
}

// Linear interpolation at the 90th percentile.
float percentile90(std::vector<float> sorted) {
  std::sort(sorted.begin(), sorted.end());
  // Needs at least one value, or last would wrap around. For 5 values f is 3.6, so the result lies
  // 0.6 of the way from sorted[3] to sorted[4].
  const std::size_t last = sorted.size() - 1;
  const double f = 0.9 * static_cast<double>(last);
  const std::size_t g = static_cast<std::size_t>(std::floor(f));
  const float low = sorted[g];
  const float high = sorted[std::min(g + 1, last)];
  return static_cast<float>(low + (high - low) * (f - static_cast<double>(g)));
}

}  // namespace

PointKdTree::PointKdTree(std::span<const float> positions) : positions_(positions) {
  const std::size_t count = positions.size() / 3;
  if (count > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("too many points for the neighbour tree");
  order_.resize(count);
  for (std::size_t i = 0; i < count; ++i) order_[i] = static_cast<std::uint32_t>(i);
  build(0, count, 0);
}

void PointKdTree::build(std::size_t lo, std::size_t hi, int axis) {
  while (hi - lo > 1) {
    // The same midpoint formula is used in nearest4; the two must agree, because the tree is
    // stored only as the order of the indices. Recursing into the lower half and looping on the
    // upper keeps the recursion shallow.
    const std::size_t mid = (lo + hi) / 2;
    std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(lo),
                     order_.begin() + static_cast<std::ptrdiff_t>(mid),
                     order_.begin() + static_cast<std::ptrdiff_t>(hi),
                     [&](std::uint32_t a, std::uint32_t b) {
                       return positions_[3 * a + axis] < positions_[3 * b + axis];
                     });
    const int nextAxis = (axis + 1) % 3;
    build(lo, mid, nextAxis);
    lo = mid + 1;
    axis = nextAxis;
  }
}

void PointKdTree::nearest4(std::size_t lo, std::size_t hi, int axis, const float query[3],
                           std::array<float, 4>& best) const {
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const float* p = point(mid);
    const float dx = p[0] - query[0], dy = p[1] - query[1], dz = p[2] - query[2];
    const float d = dx * dx + dy * dy + dz * dz;
    if (d < best[3]) {
      // Insertion that keeps best ascending and drops the largest: {0, 1, 4, 9} with d = 2 becomes
      // {0, 1, 2, 4}.
      int k = 3;
      for (; k > 0 && best[k - 1] > d; --k) best[k] = best[k - 1];
      best[k] = d;
    }
    const float delta = query[axis] - p[axis];
    // Both halves of this range were split on the next axis, the far one included.
    const int nextAxis = (axis + 1) % 3;
    // The half on the query's side goes first so that best[3] shrinks early. The other half is
    // skipped when the splitting plane is no closer than the fourth best, since no point beyond it
    // could improve the list.
    if (delta >= 0.0f) {
      nearest4(mid + 1, hi, nextAxis, query, best);
      if (!(delta * delta < best[3])) return;
      hi = mid;
    } else {
      nearest4(lo, mid, nextAxis, query, best);
      if (!(delta * delta < best[3])) return;
      lo = mid + 1;
    }
    axis = nextAxis;
  }
}

SplatParams initialSplats(std::span<const float> positionsIn,
                          std::span<const std::uint8_t> coloursIn,
                          const InitialSplatOptions& options) {
  if (coloursIn.size() < positionsIn.size())
    throw std::invalid_argument("initialSplats: fewer colours than positions");
  std::size_t c = positionsIn.size() / 3;
  std::vector<float> positions(positionsIn.begin(), positionsIn.begin() + 3 * c);
  std::vector<std::uint8_t> colours(coloursIn.begin(), coloursIn.begin() + 3 * c);
  const std::uint64_t n = std::max<std::uint64_t>(options.count, 1);
  std::uint64_t state = options.seed ^ 0xA5A55A5Aull;

  // Also runs for an empty cloud. With 40 points and a count of 50, 50 are added, and the sampling
  // below then keeps 50 of the 90.
  if (c < kSparsePoints && options.fillSparse) {
    const std::uint64_t added = std::min(n, kMaxFillPoints);
    const double half = std::max(0.001, static_cast<double>(options.sceneRadius));
    positions.reserve(3 * (c + added));
    for (std::uint64_t k = 0; k < added; ++k)
      for (int axis = 0; axis < 3; ++axis)
        positions.push_back(static_cast<float>((2.0 * uniformRandom(state) - 1.0) * half +
                                               options.sceneCentre[axis]));
    colours.resize(3 * (c + added), 128);
    c += added;
  }

  SplatParams splats;
  splats.shDegree = 3;
  // Reached only without filling; percentile90 cannot take an empty list.
  if (c == 0) return splats;

  if (n < c) {
    std::vector<std::size_t> order(c);
    for (std::size_t i = 0; i < c; ++i) order[i] = i;
    // A partial Fisher-Yates shuffle: only the first n places are settled, which gives n distinct
    // points.
    for (std::size_t i = 0; i < n; ++i) std::swap(order[i], order[i + randomBelow(state, c - i)]);
    std::vector<float> keptPositions(3 * n);
    std::vector<std::uint8_t> keptColours(3 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) {
        keptPositions[3 * i + k] = positions[3 * order[i] + k];
        keptColours[3 * i + k] = colours[3 * order[i] + k];
      }
    positions = std::move(keptPositions);
    colours = std::move(keptColours);
    c = n;
  }

  if (options.randomSample && c > 1) {
    for (std::size_t k = c; k >= 2; --k) {
      const std::size_t j = randomBelow(state, k);
      if (j == k - 1) continue;
      for (int a = 0; a < 3; ++a) {
        std::swap(positions[3 * (k - 1) + a], positions[3 * j + a]);
        std::swap(colours[3 * (k - 1) + a], colours[3 * j + a]);
      }
    }
  }

  std::vector<float> distances = neighbourDistances(positions);
  // Measured after sampling, so sizes fit the spacing of the kept points. The cap stops isolated
  // points from becoming huge splats.
  const float cap = percentile90(distances);
  for (float& d : distances) d = std::min(d, cap);

  // Without randomSample a cloud smaller than count is not filled up: one splat per point is all
  // it yields.
  const std::uint64_t m = options.randomSample ? n : c;
  splats.resize(static_cast<std::int64_t>(m));
  // The clamp keeps the logit finite at opacities 0 and 1; 0.1 gives about -2.197.
  const double o = std::clamp(static_cast<double>(options.initialOpacity), 0.000001, 0.999999);
  const float logit = static_cast<float>(std::log(o / (1.0 - o)));
  std::vector<float>& means = splats.means();
  std::vector<float>& scales = splats.scales();
  std::vector<float>& quats = splats.quats();
  std::vector<float>& opacity = splats.opacity();
  std::vector<float>& shDc = splats.shDc();
  for (std::uint64_t j = 0; j < m; ++j) {
    // The first c splats take the points one to one; later ones copy a random point and are
    // shifted by noise scaled with its neighbour distance.
    const std::size_t t = j < c ? j : randomBelow(state, c);
    const float d = distances[t];
    for (int a = 0; a < 3; ++a) {
      float value = positions[3 * t + a];
      if (j >= c) value += static_cast<float>(normalSample(state) * d);
      means[3 * j + a] = value;
      // Scales are stored as logarithms, which is why the distances need a floor above zero.
      scales[3 * j + a] = std::log(d * options.scaleMultiplier);
      shDc[3 * j + a] = (static_cast<float>(colours[3 * t + a]) / 255.0f - 0.5f) / kShC0;
    }
    quats[4 * j] = 1.0f;
    opacity[j] = logit;
  }
  return splats;
}

}  // namespace vesk::gs
