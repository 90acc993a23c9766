/*
 * Helpers for building a texture atlas: filling texels that got no colour, finding the closest
 * point on a triangle's outline, cutting a mesh into chunks of limited size, and printing numbers.
 * The two fillers share one convention: rgba holds four bytes a texel, mask one, and a non-zero
 * mask means the texel has a colour. Each sets the mask for what it fills, so a later call treats
 * those texels as coloured. The remaining functions keep no state and do not depend on each other.
 */
#include "mesh/texture_routines.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <numeric>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace vesk::gs {

// Grows the coloured area by one ring of texels a pass, diagonals included. Each new texel gets
// the mean of its coloured neighbours, rounded down: 10 and 11 give 10.
void dilateTexture(std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& mask, int width, int height,
                   int passes) {
  struct Grown {
    std::size_t index;
    std::uint8_t r, g, b;
  };
  std::vector<Grown> grown;
  for (int pass = 0; pass < passes; ++pass) {
    grown.clear();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        if (mask[i]) continue;
        int count = 0, r = 0, g = 0, b = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            const std::size_t j = static_cast<std::size_t>(ny) * width + nx;
            if (!mask[j]) continue;
            ++count;
            r += rgba[4 * j];
            g += rgba[4 * j + 1];
            b += rgba[4 * j + 2];
          }
        }
        if (count > 0)
          grown.push_back({i, static_cast<std::uint8_t>(r / count), static_cast<std::uint8_t>(g / count),
                           static_cast<std::uint8_t>(b / count)});
      }
    }
    if (grown.empty()) return;
    // Written only after the whole scan. Filling in place would let a colour run right and down
    // across the image within a single pass.
    for (const Grown& t : grown) {
      rgba[4 * t.index] = t.r;
      rgba[4 * t.index + 1] = t.g;
      rgba[4 * t.index + 2] = t.b;
      rgba[4 * t.index + 3] = 255;
      mask[t.index] = 1;
    }
  }
}

namespace {

// Packs the low 21 bits of each coordinate into one 63-bit key. Negative values wrap, -1 becoming
// 2,097,151, so keys stay distinct while the cells span fewer than 2,097,152 steps on each axis.
std::uint64_t cellKey(std::int32_t kx, std::int32_t ky, std::int32_t kz) {
  constexpr std::uint64_t low21 = (1u << 21) - 1;
  return ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(kx)) & low21) << 42) |
         ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(ky)) & low21) << 21) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(kz)) & low21);
}

// Rounds down rather than toward zero; otherwise -0.5 and 0.5 would share cell 0 and that cell
// would be twice as wide.
std::array<std::int32_t, 3> cellOf(const TexelSample& s, float cell) {
  return {static_cast<std::int32_t>(std::floor(s.x / cell)), static_cast<std::int32_t>(std::floor(s.y / cell)),
          static_cast<std::int32_t>(std::floor(s.z / cell))};
}

struct ColourSum {
  float r = 0.0f, g = 0.0f, b = 0.0f, count = 0.0f;
};

}  // namespace

// Colours texels from samples close by in space, even if they lie far apart in the atlas. All sums
// are gathered before the first fill, so filled texels never feed others. A negative entry in
// texelToSample means the texel has no sample and is left alone.
void fillUncolouredTexels(std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& mask,
                          const std::vector<std::int32_t>& texelToSample, const std::vector<TexelSample>& samples,
                          float cell) {
  if (!(cell > 0.0f) || !std::isfinite(cell)) return;
  std::unordered_map<std::uint64_t, ColourSum> cells;
  for (std::size_t i = 0; i < texelToSample.size(); ++i) {
    const std::int32_t s = texelToSample[i];
    if (!mask[i] || s < 0) continue;
    const auto k = cellOf(samples[s], cell);
    ColourSum& sum = cells[cellKey(k[0], k[1], k[2])];
    sum.r += rgba[4 * i];
    sum.g += rgba[4 * i + 1];
    sum.b += rgba[4 * i + 2];
    sum.count += 1.0f;
  }
  if (cells.empty()) return;
  for (std::size_t i = 0; i < texelToSample.size(); ++i) {
    const std::int32_t s = texelToSample[i];
    if (mask[i] || s < 0) continue;
    const auto k = cellOf(samples[s], cell);
    ColourSum total;
    // Widens the search shell by shell, 1, 26 and then 98 cells, and stops after the first shell
    // that holds any colour.
    for (int r = 0; r <= 2 && total.count <= 0.0f; ++r) {
      for (int dz = -r; dz <= r; ++dz)
        for (int dy = -r; dy <= r; ++dy)
          for (int dx = -r; dx <= r; ++dx) {
            // Keeps to the outer shell; the inner cells were already found empty.
            if (std::max({std::abs(dx), std::abs(dy), std::abs(dz)}) != r) continue;
            const auto it = cells.find(cellKey(k[0] + dx, k[1] + dy, k[2] + dz));
            if (it == cells.end()) continue;
            total.r += it->second.r;
            total.g += it->second.g;
            total.b += it->second.b;
            // Sums are added, not means, so cells count by their texels: three of red 100 and one
            // of red 200 give 500 / 4 = 125.
            total.count += it->second.count;
          }
    }
    if (total.count <= 0.0f) continue;
    rgba[4 * i] = static_cast<std::uint8_t>(std::lround(total.r / total.count));
    rgba[4 * i + 1] = static_cast<std::uint8_t>(std::lround(total.g / total.count));
    rgba[4 * i + 2] = static_cast<std::uint8_t>(std::lround(total.b / total.count));
    rgba[4 * i + 3] = 255;
    mask[i] = 1;
  }
}

// Returns the weights of a, b and c for the closest point on the outline, or nothing if it is
// farther than largest. For a = (0, 0), b = (4, 0), c = (0, 4), p = (1, -1) and largest 2, edge ab
// wins at distance 1 with t = 0.25, giving (0.75, 0.25, 0). On a tie the earlier edge stays.
std::optional<std::array<float, 3>> nearestTriangleEdge(std::array<float, 2> p, std::array<float, 2> a,
                                                        std::array<float, 2> b, std::array<float, 2> c,
                                                        float largest) {
  const auto project = [&p](std::array<float, 2> s, std::array<float, 2> e, float& t) {
    const float ex = e[0] - s[0], ey = e[1] - s[1];
    const float len2 = ex * ex + ey * ey;
    // An edge without length counts as its start point, which avoids dividing by zero.
    t = len2 > 0.0f ? std::clamp(((p[0] - s[0]) * ex + (p[1] - s[1]) * ey) / len2, 0.0f, 1.0f) : 0.0f;
    const float qx = s[0] + t * ex - p[0], qy = s[1] + t * ey - p[1];
    return std::sqrt(qx * qx + qy * qy);
  };
  std::optional<std::array<float, 3>> best;
  float bestDistance = 0.0f;
  float t = 0.0f;
  if (const float d = project(a, b, t); std::isfinite(d) && d <= largest) {
    best = std::array<float, 3>{1.0f - t, t, 0.0f};
    bestDistance = d;
  }
  if (const float d = project(b, c, t); std::isfinite(d) && d <= largest && (!best || d < bestDistance)) {
    best = std::array<float, 3>{0.0f, 1.0f - t, t};
    bestDistance = d;
  }
  if (const float d = project(c, a, t); std::isfinite(d) && d <= largest && (!best || d < bestDistance)) {
    // This edge runs from c to a, so t is the weight of a.
    best = std::array<float, 3>{t, 0.0f, 1.0f - t};
  }
  return best;
}

// Halves the triangle list along the longest side of its centroids' bounds until each part fits.
// Ten triangles with a limit of 3 split into 5 and 5, then into chunks of 3, 2, 3 and 2. A vertex
// used by several chunks is repeated in each.
std::vector<AtlasChunk> splitForAtlas(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices,
                                      std::uint64_t largest) {
  const std::size_t triangles = indices.size() / 3;
  std::vector<std::array<float, 3>> centroids(triangles);
  for (std::size_t t = 0; t < triangles; ++t)
    for (int k = 0; k < 3; ++k)
      centroids[t][k] = (positions[3 * indices[3 * t] + k] + positions[3 * indices[3 * t + 1] + k] +
                         positions[3 * indices[3 * t + 2] + k]) / 3.0f;
  std::vector<std::uint32_t> order(triangles);
  std::iota(order.begin(), order.end(), 0u);

  std::vector<AtlasChunk> chunks;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, triangles}};
  std::unordered_map<std::uint32_t, std::uint32_t> local;
  while (!stack.empty()) {
    const auto [lo, hi] = stack.back();
    stack.pop_back();
    if (hi == lo) continue;
    // Raising a limit of 0 to 1 ensures that ranges split further hold at least two triangles, so
    // both halves are non-empty.
    if (hi - lo <= std::max<std::uint64_t>(largest, 1)) {
      AtlasChunk chunk;
      local.clear();
      for (std::size_t i = lo; i < hi; ++i) {
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t v = indices[3 * order[i] + k];
          // The size is read before the push, so it is the index the new vertex is about to get.
          auto [it, added] = local.try_emplace(v, static_cast<std::uint32_t>(chunk.vertices.size()));
          if (added) chunk.vertices.push_back(v);
          chunk.indices.push_back(it->second);
        }
      }
      chunks.push_back(std::move(chunk));
      continue;
    }
    std::array<float, 3> mn = centroids[order[lo]], mx = mn;
    for (std::size_t i = lo; i < hi; ++i)
      for (int k = 0; k < 3; ++k) {
        mn[k] = std::min(mn[k], centroids[order[i]][k]);
        mx[k] = std::max(mx[k], centroids[order[i]][k]);
      }
    const float ex = mx[0] - mn[0], ey = mx[1] - mn[1], ez = mx[2] - mn[2];
    const int axis = (ex >= ey && ex >= ez) ? 0 : (ey >= ez ? 1 : 2);
    const std::size_t mid = lo + (hi - lo) / 2;
    // Only the division around the middle matters, so a full sort is not needed. Splitting by
    // count also ends when all centroids coincide.
    std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(lo), order.begin() + static_cast<std::ptrdiff_t>(mid),
                     order.begin() + static_cast<std::ptrdiff_t>(hi), [&](std::uint32_t x, std::uint32_t y) {
                       return centroids[x][axis] < centroids[y][axis];
                     });
    stack.push_back({lo, mid});
    stack.push_back({mid, hi});
  }
  return chunks;
}

// The classic locale keeps the decimal point a dot and adds no digit grouping, whatever the global
// locale. Nine significant digits are enough to restore any float; 1234567890 prints as
// 1.23456789e+09.
std::string formatNumber(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(9);
  out << value;
  return out.str();
}

}  // namespace vesk::gs
