#pragma once

#include "core/progress.h"
#include "files/colmap_binary.h"
#include "files/geometry_kit.h"
#include "scan/e57_file.h"
#include "scan/scan_record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
class LogStore;
struct Project;
}  // namespace vesk

// Training views put into the coordinates of the project's lidar scan instead of a camera solve.
namespace vesk::ScanPlacement {

struct Result {
  std::int32_t views = 0;    // registered images written to the dataset's model
  std::uint64_t points = 0;  // sparse points written
};

struct ColouredPoint {
  double x = 0, y = 0, z = 0;
  std::uint8_t r = 0, g = 0, b = 0;
};

// Names from a record or a model are joined to the frames and dataset folders: none may be
// absolute or climb out.
bool staysInside(const std::string& name);

// The one scan record of the project's frames folder; throws std::runtime_error when there is
// none or more than one.
ScanRecord projectScan(const std::string& projectFolder);
// The points thinned evenly to about the target (mean position and rounded mean colour per
// cell); grey 160 without colours.
std::vector<ColouredPoint> thinnedPoints(const E57File::Points& points, std::size_t target);
std::vector<model::Point3D> sparsePoints(const std::vector<ColouredPoint>& points);
// A hard link where the file system allows, else a copy; throws the copy's file-system error.
void linkOrCopy(const std::string& source, const std::string& destination);
depth::D3 applySimilarity(const depth::Similarity& s, const depth::D3& p);

// A camera of a solve or of the scan: world-to-camera rotation and centre.
struct CameraPose {
  depth::Mat3 rotation;
  depth::D3 centre;
};
// The similarity that takes the first cameras onto the second (by their centres); none for
// fewer than 3 pairs, lists of different lengths or centres without spread.
std::optional<depth::Similarity> fitPoses(const std::vector<CameraPose>& from, const std::vector<CameraPose>& to);

// The scanner's own views as the training dataset: images, masks, a COLMAP model with one
// PINHOLE camera, the scan's points thinned as sparse points, and measured depth and normal maps.
// Throws std::runtime_error with the sentence that ends the stage.
Result place(const Project& project, LogStore* log, const ProgressCallback& progress,
             const std::function<bool()>& cancelled);

}  // namespace vesk::ScanPlacement
