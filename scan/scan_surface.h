#pragma once

#include "files/geometry_kit.h"
#include "scan/e57_file.h"
#include "scan/scan_record.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

// The scan's points and a lighter model of its surface, as scan placement works on them.
namespace vesk::ScanPlacement {

using Vec3 = std::array<double, 3>;

// The scan thinned to about a target number of points spread evenly over its extent (one per
// occupied cell of the thinning grid), each with a unit normal or (0, 0, 0), filed in a
// neighbour grid for constant-time lookups.
struct Surface {
  std::vector<Vec3> points;
  std::vector<Vec3> normals;
  double spacing = 0.0;  // thinning cell, in the points' units
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> grid;
  double gridCell = 0.0;  // max(0.03, 3 * spacing)

  // None below 100 points. Normals come from the input when it has one per point, else from the
  // flatness of each kept point's neighbours.
  static std::optional<Surface> build(const E57File::Points& points, std::size_t target);

  // The nearest kept point within two grid cells.
  std::optional<std::uint32_t> nearest(const Vec3& position) const;
  // The normal of each position's nearest kept point; (0, 0, 0) where there is none.
  std::vector<float> normalsAt(const std::vector<float>& positions) const;
};

// 21 bits of z, 21 of y, 22 of x (two's complement, low bits kept).
std::uint64_t cellKey(std::int64_t ix, std::int64_t iy, std::int64_t iz);

struct SurfaceFit {
  depth::Similarity similarity;  // its scale is the one it was given
  double medianBefore = 0.0;     // metres from the surface under the given similarity
  double medianAfter = 0.0;      // the same in the last iteration
  std::uint64_t matched = 0;
};

// A robust point-to-plane fit that turns and shifts the similarity (never scales it) to put the
// points on the surface; none for fewer than 50 matched points or a singular system.
std::optional<SurfaceFit> fitToSurface(const std::vector<Vec3>& points, const Surface& surface,
                                       const depth::Similarity& start);

// The points a scan record names: an E57 cloud as stored, or a LAS file's points with normals
// from its surface. Throws the readers' failures, or "<name> has no point cloud.".
E57File::Points scanPoints(const ScanRecord& record, const std::function<void(double)>& progress = {});

}  // namespace vesk::ScanPlacement
