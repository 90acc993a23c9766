#pragma once

#include "core/progress.h"
#include "core/project.h"
#include "core/tool_discovery.h"
#include "files/colmap_database.h"
#include "solve/colmap_progress.h"
#include "solve/speedmap_check.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class LogStore;

namespace gs {
class VulkanContext;
namespace colmap {
struct Reconstruction;
}
}  // namespace gs

// The camera solve's handle on the COLMAP program. The pipeline makes one per run of a stage;
// it runs every COLMAP command of that run as a child process on the caller's thread, stops
// with "Cancelled" when the pipeline's flag is set, and keeps its option cache and GPU fallback
// memory for its lifetime. Not shared between threads.
class ColmapRunner {
 public:
  // Where every road of the camera solve ends.
  struct Result {
    std::int32_t imagesRegistered = 0;  // images the kept model registered
    std::int32_t imagesOffered = 0;     // images offered to the solve
    std::int32_t modelCount = 0;        // sparse models the mapper produced
    std::int32_t densePoints = 0;       // points added from depth
    std::string summary;                // the one-line result shown as the stage's done text
    std::optional<SpeedmapCheck> speedmap;  // only after a Speedmap solve
  };
  using Progress = ProgressCallback;
  using ModelCallback = std::function<void(const gs::colmap::Reconstruction& model)>;

  // gpu may be null: the solve then leaves matching to COLMAP. log may be null.
  ColmapRunner(ToolLocation colmap, LogStore* log, std::atomic<bool>* cancel,
               gs::VulkanContext* gpu);
  ~ColmapRunner();
  ColmapRunner(const ColmapRunner&) = delete;
  ColmapRunner& operator=(const ColmapRunner&) = delete;

  // Solves the project's cameras, reporting each intermediate model (onModel may be empty and
  // is called from another thread while the mapper works). Chooses the road by the project's
  // camera groups and solver; the project itself is never changed.
  Result run(const Project& project, const Progress& progress, const ModelCallback& onModel);
  // The main solve: features, matching, mapping, the check of the solved lenses and the
  // training dataset. anchorOnScan places the footage among a scan's views instead of mapping;
  // a non-null modelFolder receives the kept model's folder and ends the solve before the
  // dataset is made.
  Result solveProject(const Project& project, const Progress& progress,
                      const ModelCallback& onModel, bool anchorOnScan, std::string* modelFolder);
  // Writes masks for the dataset's registered images whose frames have masks; renames maps a
  // dataset image to the frame it was cut from. Returns how many were written.
  std::int32_t datasetMasks(const Project& project,
                            const std::map<std::string, std::string>& renames,
                            const Progress& progress);
  // Depmap, the system's own solve: depth for every image (kept for the dataset), the
  // depth-seeded mapper with COLMAP refining the lens between rounds, COLMAP's completion of the
  // tracks and the final adjustment into sparse/0.
  void runDepmap(const Project& project, const Progress& progress, const ModelCallback& onModel);
  // The dataset's depth and normal maps after a Depmap solve, from the depth it kept; returns
  // the dense points added.
  std::int32_t writeDepmapOutputs(const Project& project, const Progress& progress);
  // Undistorts an imported reconstruction whose lenses the trainer cannot read into the
  // project's dataset folder; true when it wrote one, false when there was nothing to do.
  bool undistort(const Project& project, const Progress& progress);
  // Places the user's frames among the scanner's views (held at their scan poses while the
  // frames register) and returns the folder of the adjusted model.
  std::string anchorOnScan(const Project& project, const Progress& progress);
  // True when it wrote a model with more points.
  bool triangulateGivenPoses(const Project& project, const Progress& progress);

  // Runs one COLMAP command (args[0] is the command word) and waits for it. Every report of the
  // step carries `name`; lineParser turns output lines into fractions. Throws "Cancelled", or a
  // sentence that begins with `name` and ends with COLMAP's last output lines.
  void step(const std::string& name, const std::vector<std::string>& args,
            const Progress& progress, const LineParser& lineParser, bool logOutput,
            bool logCommand);
  // "--" and the first of the names that the installed COLMAP lists for the command, else the
  // first name. Asks COLMAP ("command -h") once per command.
  std::string option(const std::string& command, const std::vector<std::string>& names);
  // Whether the installed COLMAP lists the option (without "--") for the command.
  bool hasOption(const std::string& command, const std::string& name);
  // Whether the installed COLMAP knows the command at all.
  bool hasCommand(const std::string& command);

  // Runs a command as its list says and, when a GPU attempt fails, once more on the CPU with
  // args[gpuValueIndex] set to "0". A command that failed on the GPU once stays on the CPU.
  void runWithCpuFallback(const std::string& label, std::vector<std::string> args,
                          std::size_t gpuValueIndex, const Progress& progress,
                          const LineParser& lineParser);

  // COLMAP's feature_extractor over the image list (all frames when it is empty and there is
  // no group), with one camera group's lens settings when a group is given.
  void extractFeatures(const Project& project, const CameraGroup* group,
                       const std::string& imageListPath, const std::string& label,
                       const Progress& progress);
  // One of COLMAP's own matchers chooses, matches and verifies the pairs.
  void matchWithColmap(const Project& project, Matcher matcher, bool haveVocabTree,
                       const std::string& vocabTree, const Progress& progress);
  // The system chooses the pairs, matches them on the GPU and lets COLMAP verify them.
  void match(const Project& project, Matcher matcher, const std::string& vocabTree,
             const Progress& progress);

  // True when the pipeline has asked to stop.
  bool isCancelled() const;

  const std::string& colmapPath() const { return colmapPath_; }
  const std::string& foundIn() const { return foundIn_; }
  LogStore* log() const { return log_; }
  std::atomic<bool>* cancelFlag() const { return cancelFlag_; }
  gs::VulkanContext* gpu() const { return gpu_; }
  // Only shortens the paths of logged command lines.
  void setProjectFolder(const std::string& folder) { projectFolder_ = folder; }

 private:
  // What the first half of the solve hands to the second.
  struct KeptModel {
    std::string folder;        // the chosen model
    bool keepDataset = false;  // Speedmap leaves a full solve's dataset in place
    bool depmap = false;       // Depmap placed the cameras
  };
  // Leaves out implausible and far-out cameras and makes the training dataset.
  Result finishSolve(const Project& project, Result result, KeptModel kept,
                     const Progress& progress, std::string* modelFolder);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> retrieve(
      const Project& project, const std::vector<ColmapDatabase::Image>& images,
      const std::vector<std::string>& queries, const std::string& vocabTree,
      const std::vector<std::string>& extraArgs, const std::string& label,
      const Progress& progress);
  void logLine(std::int32_t level, const std::string& text) const;
  // The variables every COLMAP child gets: its glog folder, and Qt's plugins when bundled.
  std::map<std::string, std::string> childEnvironment();
  std::string glogFolder();

  std::string colmapPath_;
  std::vector<std::string> pathFolders_;
  std::string foundIn_;
  gs::VulkanContext* gpu_;
  LogStore* log_;
  std::atomic<bool>* cancelFlag_;
  std::map<std::string, std::set<std::string>> optionCache_;
  std::string projectFolder_;
  bool watchGpu_ = false;
  bool gpuFailed_ = false;
  std::set<std::string> cpuOnly_;
  std::string glogFolder_;  // made on first use, removed with the runner
};

// The result of a solve that ended with its views placed in a lidar scan.
ColmapRunner::Result inTheScan(std::int32_t views);

// Marks the dataset as a Speedmap one ("speedmap.txt"), logs so and sets datasetMade. Throws
// when the note cannot be written: an unmarked rough dataset would later pass as a full solve.
void writeSpeedmapNote(const std::string& projectFolder, const ColmapRunner& runner,
                       ColmapRunner::Result& result);

}  // namespace vesk
