#pragma once

#include "core/project.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

class Engine;
class LogStore;
class Pipeline;
struct Preferences;

enum class BatchItemState : std::int32_t { Waiting = 0, Running = 1, Finished = 2, Failed = 3 };

// Captures built one after another, each into its own project in the batch's destination folder,
// kept in batch.json there so that a batch can be composed in one program, run in another and
// resumed. The batch thread drives a Pipeline and an Engine that its starter owns; both must
// outlive the queue (destroying the queue stops and joins the thread).
//
// folder, items and selection are guarded by mutex; running, stop and current are read by the
// pollers without it. Items must not be removed or reordered while a batch runs: the thread
// addresses the item it builds by its index.
class BatchQueue {
 public:
  struct Item {
    std::vector<InputSource> sources;  // the inputs of the project to create
    std::string colmapImport;          // a reconstruction to train instead; sources unused then
    std::string selection;             // the file or folder the user added
    IngestSettings ingest;
    SparseSettings sparse;
    TrainingSettings training;
    BatchItemState state = BatchItemState::Waiting;
    std::string note;         // "N splats[ - PSNR x dB]" after a build, or the failure's message
    std::string projectRoot;  // the project folder the item was built into

    // "Existing reconstruction - training only", or the kinds of the sources joined by ", ".
    std::string describe() const;
    // The reconstruction's or the selection's last component, else the first source's file name
    // with " + N" for further sources, else "(empty)".
    std::string title() const;
  };

  BatchQueue() = default;
  // Sets stop and joins the batch thread.
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // One item per path that yields something to build, with settings fitted to its inputs; a
  // path with nothing in it is skipped. Throws the file system's error when a path cannot be
  // made absolute.
  void add(const std::vector<std::string>& paths, const Preferences& preferences);
  void remove(int index);
  void clear();
  void resetStates();
  bool hasFinished() const;
  bool hasWork() const;
  // "3 projects - 2 built - 1 failed".
  std::string summary() const;

  // Writes batch.json in the folder through a temporary file beside it; nothing when the folder
  // is empty. Throws Error naming the file when it cannot be written; the old file stays whole.
  void write();
  // Replaces folder and items from a batch file, or from the batch.json of a folder. Throws
  // std::runtime_error "No batch.json in <path>" when it cannot be opened, and the JSON library's
  // errors for bad text or members of the wrong type.
  void read(const std::string& path);

  // Starts the batch thread unless it runs; joins a finished one first.
  void start(Pipeline& pipeline, Engine& engine, LogStore& log);
  // The batch thread's body; never throws.
  void run(Pipeline& pipeline, Engine& engine, LogStore& log);

  mutable std::mutex mutex;
  std::string folder;  // destination of the projects and of batch.json; empty: no batch
  std::vector<Item> items;
  std::int32_t selection = -1;  // the item selected in the batch window

  std::atomic<bool> running{false};  // from start until the batch thread has written and logged its end
  std::atomic<bool> stop{false};     // asks the batch thread to end before its next item
  std::atomic<std::int32_t> current{-1};  // the item being built

 private:
  // Item i's outcome, when it still exists; an empty projectRoot keeps the one it had.
  void setItemState(std::size_t index, BatchItemState state, const std::string& note,
                    const std::string& projectRoot);
  // write(), with a failure logged instead of thrown: the run goes on.
  void writeLogged(LogStore& log);

  std::thread thread_;  // last
};

// Nothing exists at the path, or it is a folder whose inputs are only the empty image folder that
// inputsAt falls back to: there is nothing to build from it.
bool nothingToBuild(const std::string& path, const std::vector<InputSource>& sources);

// "finished", "failed", "running" or "waiting".
std::string batchStateName(BatchItemState state);

}  // namespace vesk
