#pragma once

// Other views of a COLMAP model folder than the one training reads: the observations of each
// image, the point positions by id and the full point list; and growing a model by points that
// are observed (binary models) or not (dense points, either form).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk::gs::colmap {

// One observed 2D point of an image; point3DId is never negative here.
struct Observation {
  double x = 0.0;
  double y = 0.0;
  int64_t point3DId = 0;
};

// A 3D point without its id.
struct PointRecord {
  double x = 0.0, y = 0.0, z = 0.0;
  uint8_t r = 128, g = 128, b = 128;
  double error = 0.0;
  std::vector<std::pair<uint32_t, uint32_t>> track;  // image id, index of its 2D point
};

using Observations = std::map<uint32_t, std::vector<Observation>>;  // every image, maybe empty
using PointPositions = std::map<uint64_t, std::array<double, 3>>;

// Folders are UTF-8. Failures are std::runtime_error with a whole sentence, except a failed
// rename, which is the file-system error of "rename".
Observations readImages(const std::string& folder);
PointPositions readPoints(const std::string& folder);  // empty when there is no points file
std::vector<PointRecord> readPointList(const std::string& folder);

// Adds the points whose tracks keep at least two free 2D points of the binary model, linking
// those 2D points to the new ids; returns how many were added.
int addPointsBinary(const std::string& folder, const std::vector<PointRecord>& points);

// Appends unobserved points: positions x y z per point, colours r g b per point (at least as
// many triples as positions).
void addPoints(const std::string& folder, const std::vector<double>& positions,
               const std::vector<uint8_t>& colours);

}  // namespace vesk::gs::colmap
