#pragma once

#include "depth/depth_map.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::depth {

// The fitted mapping of a stored map value v: scale · v + offset.
struct FitPair {
  double scale = 1.0;
  double offset = 0.0;
};

// A smooth 24 × 24 grid of factors (between 1/1.5 and 1.5) over an image that corrects what a
// scale-and-offset fit of a monocular depth map leaves: learned from the sparse points where
// there are some, carried on smoothly where there are none.
class DepthCorrection {
 public:
  static constexpr int kCells = 24;

  // Nothing when no cell has three usable samples or the grid stays within ±0.005 (log).
  static std::optional<DepthCorrection> build(const std::vector<D2>& pixels,
                                              const std::vector<double>& modelValues,
                                              const std::vector<double>& referenceValues,
                                              FitPair fit, int width, int height);
  // Fills an n × n grid from per-cell values and weights (a weighted membrane).
  static std::vector<double> fill(const std::vector<double>& values,
                                  const std::vector<double>& weights, int n);

  double factorAt(double x, double y) const;
  // Corrects the map in place (spanning an image of width × height) and returns its new pair.
  FitPair applyFloat(DepthMap& map, int width, int height, FitPair fit) const;
  // Corrects a 16-bit map of width × height (value / 65536 stored) and returns its new pair.
  FitPair apply16(std::vector<std::uint16_t>& values, int width, int height, FitPair fit) const;

  const std::vector<double>& grid() const { return grid_; }

 private:
  double width_ = 0.0;
  double height_ = 0.0;
  std::vector<double> grid_;  // ln factor, row-major
};

}  // namespace vesk::depth
