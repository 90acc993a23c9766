#pragma once

#include "core/project.h"
#include "core/extraction_result.h"
#include "core/input_kind.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

class LogStore;

// A progress report: a text and a fraction (absent when the length of the work is unknown).
using ExtractionProgress = std::function<void(const std::string&, std::optional<double>)>;

// One view cut from a 360 sphere; an ordinary video has the single view {0, 0, ""}.
struct SphereView {
  double yaw = 0.0;    // degrees
  double pitch = 0.0;  // degrees
  std::string tag;     // "v00".., "vup", "vdn"; names the view's frames
};

// The views of a 360 sphere: at least three around the horizon, then the poles when asked.
std::vector<SphereView> viewNames(const IngestSettings& settings);

// Turns one input of a project into JPEG frames in a frames folder. Made by the Prepare frames
// stage for one run and used on the pipeline's worker thread.
class FrameExtractor {
 public:
  FrameExtractor(LogStore* log, std::string ffmpegLocation, const std::atomic<bool>* cancel);

  // Empties outDir, extracts the input's frames into it and, for footage, removes the blurriest
  // frames of each view direction. targetFrames below 1 takes the setting. frameTimes receives
  // the time of each frame of a dual-fisheye clip and may be null. Throws IngestError.
  ExtractionResult extract(const std::string& input, InputKind kind,
                           const IngestSettings& settings, const std::string& outDir,
                           const ExtractionProgress& progress, int targetFrames = 0,
                           std::map<std::string, double>* frameTimes = nullptr);

  void info(const std::string& text) const;  // level 0 when there is a log
  void warn(const std::string& text) const;  // level 2 when there is a log

  LogStore* log = nullptr;               // may be null: messages are then dropped
  std::string ffmpegLocation;            // the user's choice of ffmpeg program; may be empty
  const std::atomic<bool>* cancel = nullptr;  // the pipeline's flag; only read

 private:
  bool cancelled() const { return cancel && cancel->load(); }

  ExtractionResult extractVideo(const std::string& input, const std::string& outDir,
                                const IngestSettings& settings,
                                const ExtractionProgress& progress, bool is360,
                                int targetFrames);
  ExtractionResult importPhotos(const std::string& input, const std::string& outDir,
                                const IngestSettings& settings,
                                const ExtractionProgress& progress);
  ExtractionResult extractFisheye(const std::string& input, const std::string& outDir,
                                  const IngestSettings& settings,
                                  const ExtractionProgress& progress, int targetFrames,
                                  std::map<std::string, double>* frameTimes);
  ExtractionResult extractInspPhotos(const std::string& input, const std::string& outDir,
                                     const IngestSettings& settings,
                                     const ExtractionProgress& progress);
  ExtractionResult extract360Photos(const std::string& input, const std::string& outDir,
                                    const IngestSettings& settings,
                                    const ExtractionProgress& progress);
};

}  // namespace vesk
