/*
 * Corrects a depth map whose error against reference values varies across the picture, using a
 * coarse grid of log factors. The grid is built from samples as cell medians, which are smoothed
 * and then spread over cells without data. It is read by bilinear interpolation, and the two apply
 * methods multiply a float or a 16-bit map by it in place. Both rescale the stored values, so the
 * caller must go on with the fit they return instead of the one passed in.
 */
#include "depth/depth_correction.h"

#include <algorithm>
#include <cmath>

namespace vesk::depth {

namespace {

// Limits a correction to factors between 1/1.5 and 1.5, about 0.405 either way in logs.
const double kLogLimit = std::log(1.5);
constexpr int kN = DepthCorrection::kCells;

// Positions outside the picture fall into the nearest edge cell; one that is not a number goes to
// cell 0.
int cellOf(double position, double size) {
  const double cell = position / size * kN;
  if (!(cell >= 0.0)) return 0;
  return std::min(kN - 1, static_cast<int>(cell));
}

}  // namespace

// Returns nothing when no cell has three samples or when the finished grid would change next to
// nothing. Surplus entries in the longer input lists are ignored.
std::optional<DepthCorrection> DepthCorrection::build(const std::vector<D2>& pixels,
                                                      const std::vector<double>& modelValues,
                                                      const std::vector<double>& referenceValues,
                                                      FitPair fit, int width, int height) {
  std::vector<std::vector<double>> buckets(kN * kN);
  const std::size_t n = std::min({pixels.size(), modelValues.size(), referenceValues.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const double e = modelValues[i] * fit.scale + fit.offset;
    if (!(e > 1e-9) || !(referenceValues[i] > 0.0)) continue;
    const int column = cellOf(pixels[i].x, width);
    const int row = cellOf(pixels[i].y, height);
    // Logs make too large and too small symmetric: a reference of 0.6 against a fitted 0.5 gives
    // log 1.2, about 0.18, and the reverse gives -0.18.
    buckets[row * kN + column].push_back(
        std::clamp(std::log(referenceValues[i] / e), -kLogLimit, kLogLimit));
  }
  std::vector<double> medians(kN * kN, 0.0);
  std::vector<double> weights(kN * kN, 0.0);
  bool any = false;
  for (int c = 0; c < kN * kN; ++c) {
    std::vector<double>& bucket = buckets[c];
    if (bucket.size() < 3) continue;
    std::sort(bucket.begin(), bucket.end());
    medians[c] = bucket[bucket.size() / 2];
    // Confidence grows with the sample count, from 0.3 at three samples to 1 at ten or more. Cells
    // with fewer than three keep weight 0.
    weights[c] = std::min(1.0, static_cast<double>(bucket.size()) / 10.0);
    any = true;
  }
  if (!any) return std::nullopt;

  // 3 × 3 binomial smoothing, each term weighted by its cell's weight; no mirroring at edges.
  std::vector<double> smoothed(kN * kN, 0.0);
  std::vector<double> smoothedWeights(kN * kN, 0.0);
  static constexpr double kKernel[3] = {1.0, 2.0, 1.0};
  for (int row = 0; row < kN; ++row) {
    for (int column = 0; column < kN; ++column) {
      double s = 0.0;
      double t = 0.0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int r = row + dy;
          const int c = column + dx;
          if (r < 0 || r >= kN || c < 0 || c >= kN) continue;
          const double k = kKernel[dy + 1] * kKernel[dx + 1] / 16.0 * weights[r * kN + c];
          s += k;
          t += k * medians[r * kN + c];
        }
      }
      // Dividing by the weight actually gathered stops empty or absent neighbours from pulling the
      // value towards 0. With all weights 1, a corner cell gathers 9/16.
      smoothed[row * kN + column] = s > 0.0 ? t / s : 0.0;
      smoothedWeights[row * kN + column] = s;
    }
  }
  DepthCorrection correction;
  correction.width_ = width;
  correction.height_ = height;
  correction.grid_ = fill(smoothed, smoothedWeights, kN);
  // In logs 0.005 is a change of about half a percent.
  const bool matters = std::any_of(correction.grid_.begin(), correction.grid_.end(),
                                   [](double g) { return std::abs(g) > 0.005; });
  if (!matters) return std::nullopt;
  return correction;
}

// Relaxes the grid so that weighted cells stay near their values and the others settle to the
// average of their neighbours. It needs n of at least 2, or a cell of weight 0 would divide by
// zero.
std::vector<double> DepthCorrection::fill(const std::vector<double>& values,
                                          const std::vector<double>& weights, int n) {
  double weighted = 0.0;
  double total = 0.0;
  for (int c = 0; c < n * n; ++c) {
    weighted += weights[c] * values[c];
    total += weights[c];
  }
  const double mean = total > 0.0 ? weighted / total : 0.0;
  std::vector<double> g(n * n);
  for (int c = 0; c < n * n; ++c) g[c] = weights[c] > 0.0 ? values[c] : mean;
  for (int sweep = 0; sweep < 300; ++sweep) {
    for (int row = 0; row < n; ++row) {
      for (int column = 0; column < n; ++column) {
        double sum = 0.0;
        int count = 0;
        if (row > 0) sum += g[(row - 1) * n + column], ++count;
        if (row < n - 1) sum += g[(row + 1) * n + column], ++count;
        if (column > 0) sum += g[row * n + column - 1], ++count;
        if (column < n - 1) sum += g[row * n + column + 1], ++count;
        const int c = row * n + column;
        // Data outweighs the neighbours by far: a value of 0.2 at weight 1 among four neighbours
        // at 0 gives 80/404, about 0.198.
        const double target = (400.0 * weights[c] * values[c] + sum) / (400.0 * weights[c] + count);
        // Updates in place and steps 1.8 times the way to the target, which speeds up convergence;
        // the factor has to stay below 2. Such steps can overshoot, hence the final clamp.
        g[c] += 1.8 * (target - g[c]);
      }
    }
  }
  for (double& value : g) value = std::clamp(value, -kLogLimit, kLogLimit);
  return g;
}

double DepthCorrection::factorAt(double x, double y) const {
  // Grid values sit at cell centres, hence the half-cell shift: x at 1.5 cell widths gives 1.0,
  // exactly cell 1. Within half a cell of the border the edge value holds.
  const double gx = std::clamp(x / width_ * kN - 0.5, 0.0, kN - 1.0);
  const double gy = std::clamp(y / height_ * kN - 0.5, 0.0, kN - 1.0);
  // Stops one short of the last cell so that ix + 1 exists; at the far edge fx becomes 1 instead.
  const int ix = std::min(kN - 2, static_cast<int>(gx));
  const int iy = std::min(kN - 2, static_cast<int>(gy));
  const double fx = gx - ix;
  const double fy = gy - iy;
  const auto at = [&](int c, int r) { return grid_[r * kN + c]; };
  const double blend = (1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(ix + 1, iy)) +
                       fy * ((1 - fx) * at(ix, iy + 1) + fx * at(ix + 1, iy + 1));
  return std::exp(blend);
}

// The width and height are those of the picture the grid was built for, while the map may have
// another resolution. Pixels without a usable value become 0.
FitPair DepthCorrection::applyFloat(DepthMap& map, int width, int height, FitPair fit) const {
  const int wm = map.width;
  const int hm = map.height;
  if (wm <= 0 || hm <= 0) return fit;
  std::vector<double> work(static_cast<std::size_t>(wm) * hm, 0.0);
  double largest = 0.0;
  for (int i = 0; i < hm; ++i) {
    for (int j = 0; j < wm; ++j) {
      const std::size_t at = static_cast<std::size_t>(i) * wm + j;
      const double v = map.depth[at];
      if (!(v > 0.0)) continue;
      const double f = v * fit.scale + fit.offset;
      if (!(f > 1e-9)) continue;
      work[at] = factorAt((j + 0.5) * width / wm, (i + 0.5) * height / hm) * f;
      largest = std::max(largest, work[at]);
    }
  }
  // With no usable value the map is left untouched and the old fit still applies.
  if (!(largest > 0.0)) return fit;
  // Stores values relative to the largest, which the returned scale restores: 0.4 with a largest
  // of 0.8 is stored as 0.5.
  for (std::size_t at = 0; at < work.size(); ++at) map.depth[at] = static_cast<float>(work[at] / largest);
  return {largest, 0.0};
}

// Here the width and height are those of the values themselves, so they must match the size given
// to build.
FitPair DepthCorrection::apply16(std::vector<std::uint16_t>& values, int width, int height,
                                 FitPair fit) const {
  if (height <= 0 || width <= 0 || values.size() != static_cast<std::size_t>(width) * height) return fit;
  std::vector<double> work(values.size(), 0.0);
  double largest = 0.0;
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      const std::size_t at = static_cast<std::size_t>(i) * width + j;
      const double v = values[at] / 65536.0;
      if (!(v > 0.0)) continue;
      const double f = v * fit.scale + fit.offset;
      if (!(f > 1e-9)) continue;
      work[at] = factorAt(j + 0.5, i + 0.5) * f;
      largest = std::max(largest, work[at]);
    }
  }
  if (!(largest > 0.0)) return fit;
  for (std::size_t at = 0; at < work.size(); ++at)
    values[at] = static_cast<std::uint16_t>(std::min(65535.0, std::round(work[at] / largest * 65535.0)));
  // Values are written in steps of 1/65535 but read as v / 65536, and the scale makes up for it: a
  // stored 65535 reads back as exactly the largest value, up to rounding.
  return {largest * 65536.0 / 65535.0, 0.0};
}

}  // namespace vesk::depth
