#pragma once

#include <string>

// The last check of the scanner-capture group: a timelapse clip's solve placed by a synthetic
// FJD walk's trajectory. Writes "timed.fjdata" in the group's folder.
namespace vesk {
void checkTimelapsePlacement(const std::string& folder);
}  // namespace vesk
