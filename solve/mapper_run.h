#pragma once

#include "core/progress.h"
#include "solve/colmap_progress.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// COLMAP's mapper as the solve runs it: its progress while it works, the live view of the
// snapshots it writes, and the choice of the model the solve goes on with.
namespace vesk {

class ColmapRunner;
namespace gs::colmap {
struct Reconstruction;
}

using ReconstructionCallback = std::function<void(const gs::colmap::Reconstruction& model)>;

// Registered images between two snapshots: a twentieth of the images, at least 5, at most 100.
std::int32_t snapshotFrequency(std::int32_t imageCount);

// Runs the mapper (args[0] is the command word) as the step "Solving cameras". The record is
// reset for imageCount, fed from COLMAP's output, and re-sent once a second by a ticker thread
// while the whole model is adjusted; every report is made under progressMutex. Returns the
// empty string when the mapper ended well, else the failure's text; only "Cancelled" throws.
std::string runMapper(ColmapRunner& runner, const std::vector<std::string>& args,
                      std::int32_t imageCount, std::mutex& progressMutex,
                      MapperProgress& mapperProgress, const ProgressCallback& progress);

// The model a solve keeps: the one with the most registered images among the sparse folder
// itself and its sub-folders (a tie keeps the earlier one, sub-folders in name order).
struct ModelChoice {
  std::int32_t registered = 0;
  std::int32_t models = 0;
  std::string folder;  // empty when no model was read
};
ModelChoice chooseModel(const std::string& sparseFolder);

// The watcher's memory between two looks at the snapshots folder.
class SnapshotPoller {
 public:
  explicit SnapshotPoller(std::string folder);
  // One look: a snapshot is read only once its name and size have stayed the same since the
  // previous look; it is handed to onModel (when it holds an image and watching still holds),
  // and then every snapshot listed is removed. True when onModel was called.
  bool poll(const ReconstructionCallback& onModel, const std::atomic<bool>& watching);

 private:
  std::string folder_;
  std::string lastName_;
  std::int64_t lastSize_ = 0;
};

// The watcher thread's body: a look every 500 ms until watching turns false.
void watchSnapshots(const std::atomic<bool>& watching, const std::string& folder,
                    const ReconstructionCallback& onModel);

// Live view of one solve: COLMAP writes snapshot models while it maps and a watcher thread
// hands each settled one to the callback, on that thread. The destructor stops and joins the
// watcher, so a solve left by an exception never leaves it running.
class LiveView {
 public:
  LiveView(bool enabled, std::string snapshotsFolder, ReconstructionCallback onModel);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  bool enabled() const { return enabled_; }
  // Empties the snapshots folder, appends the snapshot options to the mapper's arguments and
  // starts the watcher; does nothing when live view is off.
  void start(ColmapRunner& runner, std::vector<std::string>& mapperArgs, std::int32_t imageCount);
  // Stops and joins the watcher and removes the snapshots folder.
  void stop();

 private:
  void join();

  bool enabled_;
  std::string folder_;
  ReconstructionCallback onModel_;
  std::atomic<bool> watching_;
  std::jthread watcher_;  // last: joined before the rest goes
};

}  // namespace vesk
