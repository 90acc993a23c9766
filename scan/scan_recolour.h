#pragma once

#include "scan/scan_maps.h"
#include "scan/scan_placement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::ScanPlacement {

// Gives each point the mean of the pixels it lands on in the views that see it unmasked and
// unoccluded (images read as <name>.jpg from the folder); points no view sees keep their
// colour. Returns how many were coloured. Unreadable images and missing masks are skipped.
std::uint64_t recoloured(std::vector<ColouredPoint>& points, const std::vector<MapTarget>& targets,
                         const std::string& imagesFolder);

}  // namespace vesk::ScanPlacement
