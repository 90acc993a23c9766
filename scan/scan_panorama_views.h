#pragma once

#include "core/extraction_result.h"
#include "core/progress.h"
#include "files/geometry_kit.h"
#include "scan/e57_file.h"
#include "scan/panorama_alignment.h"

#include <atomic>
#include <string>
#include <vector>

namespace vesk {

class AutoMasker;

class LogStore;
struct ScanRecord;

// How the views are cut from every panorama; the Prepare frames stage fills it from the ingest
// settings, as for 360 footage.
struct ScanViewSettings {
  struct View {
    double yaw = 0.0;    // degrees
    double pitch = 0.0;  // degrees
    std::string name;    // "v00", "vup", ...
  };
  std::vector<View> views;
  int resolution = 1400;     // pixels; rounded down to even, at least 256
  double fieldOfView = 90;   // degrees
  int jpegQuality = 95;      // 1..100
};

// One view's camera in the scan's coordinates.
struct PanoramaViewCamera {
  depth::Mat3 m;         // view ray (x right, y up, z back) to the picture's sampling frame
  depth::Mat3 rotation;  // world to camera (x right, y down, z forward)
  depth::D3 translation;
};

// A level view of the panorama: yaw 0 looks along the scan's x axis made horizontal, the same
// way in every panorama; positive yaw turns clockwise seen from above, positive pitch looks up.
PanoramaViewCamera panoramaViewPose(const E57File::Pose& pose, double yaw, double pitch, const Up3& up);

// Cuts square pinhole views out of every panorama of the E57 scan into outDir (f%05d_<view>.jpg
// by the panorama's position), masks the scanner's parts, its blind spot and what lies below the
// panoramas, and fills the record with each view's pose. Throws IngestError or E57File::Failure.
ExtractionResult scanPanoramaViews(ExtractionResult result, const std::string& e57Path, const std::string& outDir,
                                   const ScanViewSettings& settings, const std::string& namePrefix,
                                   const std::string& masksFolder, ScanRecord& record,
                                   const AutoMasker* personModel, LogStore* log,
                                   const ProgressCallback& progress, const std::atomic<bool>* cancel);

}  // namespace vesk
