#pragma once

#include "core/project.h"

#include <optional>
#include <string>
#include <vector>

// The rows of the "Prepare frames" settings, showing only the sections the inputs need.
namespace vesk::ui {

// hasFootage: an input that is not an image folder; has360: 360 input to re-project;
// hasFisheye: dual-fisheye footage or a scanner capture; isScanProject: a lidar scan among the
// inputs; showBlur, when set, alone decides the blur section. True when a row changed.
bool ingestSettingsPanel(IngestSettings& settings, bool hasFootage, bool has360, bool hasFisheye,
                         bool isScanProject, std::optional<bool> showBlur = std::nullopt);

struct IngestSections {
  bool sampling = false, images = true, blur = false, fisheye = false, obstructions = false,
       reprojection = false;
  bool operator==(const IngestSections&) const = default;
};
IngestSections ingestSections(bool hasFootage, bool has360, bool hasFisheye,
                              std::optional<bool> showBlur);

struct PanelNotice {
  std::string text;
  bool warning = false;  // orange with the icon; else dim without
  bool operator==(const PanelNotice&) const = default;
};
// The notices after "Crop edges" for a fisheye project that is not a scan project.
std::vector<PanelNotice> obstructionNotices(const IngestSettings& settings);
// The last line of the 360 section.
PanelNotice overlapSummary(const IngestSettings& settings);

// "off" below 1, else rounded, then "°".
std::string degreesOrOff(float value);
// "off" below 0.01, else × 100 rounded, then "%".
std::string percentOrOff(float value);

}  // namespace vesk::ui
