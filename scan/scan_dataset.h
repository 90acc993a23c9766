#pragma once

#include "core/progress.h"
#include "files/colmap_binary.h"
#include "files/geometry_kit.h"
#include "scan/e57_file.h"
#include "scan/scan_placement.h"
#include "scan/scan_record.h"

#include <functional>
#include <vector>

namespace vesk {
class LogStore;
struct Project;
}  // namespace vesk

namespace vesk::ScanPlacement {

// The training dataset of a solve carried into the scan by the similarity: the user's frames as
// pinhole views, their masks, the scanner's views when the project trains on both, the scan's
// points thinned (and, for the user's frames alone, coloured from them) and measured maps.
// Throws "Cancelled", the writers' failures, and a mask that cannot be written.
Result dataset(const Project& project, const ScanRecord& scan, const E57File::Points& points,
               const depth::Similarity& similarity, const std::vector<model::Image>& images,
               const model::Cameras& cameras, LogStore* log, const ProgressCallback& progress,
               const std::function<bool()>& cancelled);


}  // namespace vesk::ScanPlacement
