#pragma once

#include "depth/depth_correction.h"
#include "depth/depth_map.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::depth {

// One dense-point rule; the default is the strict one.
struct DenseOptions {
  double edgeTolerance = 0.01;  // depth-edge bound, relative to the centre's inverse depth
  bool checkEdges = true;
  std::int32_t edgeRadius = 3;
  bool average = true;          // average the agreeing views' points, and each voxel's points
  std::size_t neighbourCount = 6;
  std::int32_t minViews = 2;    // agreeing neighbour views needed
  bool relaxMinViews = true;    // ... or as many as saw the point at all, when fewer did
  bool fillHoles = true;        // run the looser rule in the cells the strict pass left empty

  static DenseOptions loose();
};

// One image with a depth fit, as the dataset maps hand it to the dense step.
struct DenseView {
  Pose pose;                              // world to camera
  double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
  std::int32_t width = 0;                 // the camera's image size
  std::int32_t height = 0;
  DepthMap depth;                         // without normals
  double scale = 1.0;                     // map value m → inverse depth scale · m + offset
  double offset = 0.0;
  double maxDepth = 0.0;                  // farther depths are not trusted
  std::string imagePath;
  std::vector<std::uint64_t> pointIds;
  struct Observation {
    double x = 0.0, y = 0.0;
    std::uint64_t pointId = 0;
  };
  std::vector<Observation> observations;
};

struct Focus {
  D3 centre;
  double radius = 0.0;
  bool found = false;
};

// For each view the indices of up to k others: most shared points first, then the nearest.
std::vector<std::vector<std::size_t>> viewNeighbours(
    const std::vector<std::vector<std::uint64_t>>& pointIds, const std::vector<D3>& centres,
    std::size_t k);
std::vector<std::vector<std::size_t>> denseViewNeighbours(const std::vector<DenseView>& views,
                                                          std::size_t k);

bool isSmoothAt(const DepthMap& map, double scale, double offset, int width, int height, D2 pixel,
                double tolerance, int radius);
bool inFocus(const Focus& focus, const D3& point);
// Per axis, the 1st and 99th percentile.
std::pair<D3, D3> robustBounds(const std::vector<D3>& points);

// The world point of a pixel of view `index`, when enough neighbour views see the same surface.
std::optional<D3> densePointAt(const std::vector<DenseView>& views, std::size_t index, D2 pixel,
                               const std::vector<std::size_t>& neighbours, const DenseOptions& rule,
                               const std::function<bool(const D3&)>& test);

// Samples the views, keeps what neighbours agree on, merges by voxels, picks at most budget
// points and appends them to the model in modelFolder; returns how many were added.
// Throws Cancelled between views.
std::int32_t addDensePoints(const std::vector<DenseView>& views,
                            const std::function<void(const std::string&, double)>& progress,
                            const std::function<bool()>& cancelled, std::int32_t budget,
                            std::optional<float> focusScale,
                            const std::function<void(const std::string&)>& log,
                            const std::string& modelFolder);

}  // namespace vesk::depth
