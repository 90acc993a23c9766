/*
 * Runs COLMAP's mapper as one step, shows its snapshot models while it works, and picks the model
 * to keep from the folders it leaves. During a run the calling thread and a ticker thread share
 * one progress record, guarded by progressMutex. LiveView::start adds the snapshot options to the
 * mapper's arguments, so it has to be called before those arguments are handed to runMapper. Its
 * thread then loops in watchSnapshots, where SnapshotPoller waits for a snapshot to settle before
 * reading it. chooseModel looks only at what is on disk, so it belongs after the mapper has ended.
 */
#include "solve/mapper_run.h"

#include "core/text.h"
#include "files/colmap_model.h"
#include "solve/colmap_runner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr auto kTickerPeriod = std::chrono::seconds(1);
constexpr auto kWatchPeriod = std::chrono::milliseconds(500);

// Shorter names first, so names of digits sort as numbers.
bool nameBefore(const std::string& a, const std::string& b) {
  // Length decides before content: "2" comes before "10", which a plain comparison would turn
  // round. This holds for numbers without leading zeros; "007" comes after "10".
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

struct Snapshot {
  fs::path path;
  std::string name;
  fs::file_time_type written;
};

std::vector<Snapshot> listSnapshots(const fs::path& folder) {
  std::vector<Snapshot> snapshots;
  std::error_code error;
  // With an error_code, a folder that is missing or can't be opened gives an empty list. The list
  // is made on the watcher thread, where an escaping exception would end the program.
  fs::directory_iterator entries(folder, error);
  if (error) return snapshots;
  const fs::directory_iterator end;
  while (entries != end) {
    const fs::directory_entry& entry = *entries;
    if (entry.is_directory(error) && !error) {
      Snapshot snapshot{entry.path(), utf8FromPath(entry.path().filename()), {}};
      snapshot.written = fs::last_write_time(entry.path(), error);
      // A folder that vanished between the listing and this call has no usable time and is left
      // out.
      if (!error) snapshots.push_back(std::move(snapshot));
    }
    // Stepped by hand because a range-for would use the increment that throws.
    entries.increment(error);
    if (error) break;  // the next look lists again
  }
  return snapshots;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

std::int32_t snapshotFrequency(std::int32_t imageCount) {
  // Integer division, then the limits: 60 images give 3, raised to 5; 1000 give 50; 5000 give 250,
  // cut to 100.
  return std::max<std::int32_t>(5, std::min<std::int32_t>(100, imageCount / 20));
}

std::string runMapper(ColmapRunner& runner, const std::vector<std::string>& args,
                      std::int32_t imageCount, std::mutex& progressMutex,
                      MapperProgress& mapperProgress, const ProgressCallback& progress) {
  {
    // Reset before the ticker exists and before the first line is parsed, so nothing from an
    // earlier run is sent again.
    const std::lock_guard<std::mutex> lock(progressMutex);
    mapperProgress = MapperProgress(imageCount);
  }
  std::condition_variable wake;
  bool stop = false;
  std::thread ticker([&] {
    std::unique_lock<std::mutex> lock(progressMutex);
    while (!stop) {
      const auto deadline = std::chrono::steady_clock::now() + kTickerPeriod;
      // The wait gives up progressMutex while it sleeps, which lets the parser update the record.
      // The predicate keeps a spurious wake from cutting the second short.
      if (wake.wait_until(lock, deadline, [&] { return stop; })) return;
      if (mapperProgress.adjustingSince && progress) {
        try {
          // Called with progressMutex held, so the callback must not lock that mutex itself.
          progress(mapperProgress.text(steadyNanoseconds()), mapperProgress.fraction());
        } catch (...) {
          // A failing report must not end the program; the next line reports again.
        }
      }
    }
  });
  // Ends the ticker on a normal return and on an exception alike; destroying a thread that is
  // still joinable would terminate the program. It is declared after the things it refers to, so
  // it is destroyed before them. The flag is set under the mutex so that the ticker can't miss it
  // between its test and its sleep, and the lock is released before the join because the ticker
  // needs it to wake.
  struct StopTicker {
    std::mutex& mutex;
    std::condition_variable& wake;
    bool& stop;
    std::thread& ticker;
    ~StopTicker() {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      wake.notify_all();
      ticker.join();
    }
  } stopTicker{progressMutex, wake, stop, ticker};

  const ProgressCallback lockedProgress = [&](const std::string& text,
                                              std::optional<double> fraction) {
    const std::lock_guard<std::mutex> lock(progressMutex);
    if (progress) progress(text, fraction);
  };
  const LineParser parser = [&](const std::string& line) -> std::optional<double> {
    // Takes the bare callback along with the mutex: the mutex is not recursive, so lockedProgress
    // called with it held would lock it twice.
    parseMapperLine(line, progressMutex, mapperProgress, progress);
    return std::nullopt;
  };
  try {
    runner.step("Solving cameras", args, lockedProgress, parser, true, true);
  } catch (const std::runtime_error& failure) {
    // The message text alone tells a cancel from a failure, so it has to match what the runner
    // throws.
    if (std::string(failure.what()) == "Cancelled") throw;
    return failure.what();
  }
  return {};
}

ModelChoice chooseModel(const std::string& sparseFolder) {
  ModelChoice choice;
  if (gs::colmap::hasModel(sparseFolder)) {
    try {
      const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(sparseFolder, false);
      choice.registered = static_cast<std::int32_t>(model.images.size());
      choice.models = 1;
      choice.folder = sparseFolder;
    } catch (const std::exception&) {
    }
  }
  std::vector<fs::path> folders;
  std::error_code error;
  fs::directory_iterator entries(pathFromUtf8(sparseFolder), error);
  if (!error) {
    for (const fs::directory_entry& entry : entries) {  // a failing step or status throws
      if (entry.is_directory()) folders.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes the winner of a tie the same on each run.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return nameBefore(utf8FromPath(a.filename()), utf8FromPath(b.filename()));
  });
  for (const fs::path& folder : folders) {
    const std::string utf8 = utf8FromPath(folder);
    if (!gs::colmap::hasModel(utf8)) continue;
    // Counted before the read, so the count also covers sub-folder models that fail to read.
    ++choice.models;
    try {
      const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(utf8, false);
      const auto registered = static_cast<std::int32_t>(model.images.size());
      // Strictly more, so an equal count keeps the earlier folder and a sub-folder model without
      // images never wins.
      if (registered > choice.registered) {
        choice.registered = registered;
        choice.folder = utf8;
      }
    } catch (const std::exception&) {
      // Still a model the mapper made, only not one to keep.
    }
  }
  return choice;
}

SnapshotPoller::SnapshotPoller(std::string folder) : folder_(std::move(folder)) {}

bool SnapshotPoller::poll(const ReconstructionCallback& onModel,
                          const std::atomic<bool>& watching) {
  const std::vector<Snapshot> snapshots = listSnapshots(pathFromUtf8(folder_));
  if (snapshots.empty()) return false;
  // COLMAP 3.8 names snapshots after a clock that wraps into negative numbers, so the newest
  // is the one written last; names only break ties.
  const Snapshot& newest = *std::max_element(
      snapshots.begin(), snapshots.end(), [](const Snapshot& a, const Snapshot& b) {
        if (a.written != b.written) return a.written < b.written;
        return nameBefore(a.name, b.name);
      });
  std::int64_t size = 0;
  for (const char* file : {"cameras.bin", "images.bin", "points3D.bin"}) {
    std::error_code error;
    const std::uintmax_t bytes = fs::file_size(newest.path / file, error);
    if (error) return false;  // still being written
    size += static_cast<std::int64_t>(bytes);
  }
  // The summed size stands in for "finished". If three looks see the same name with 4000, 9000 and
  // 9000 bytes, the first two only record what they saw and the third goes on to read.
  if (newest.name != lastName_ || size != lastSize_) {
    lastName_ = newest.name;
    lastSize_ = size;
    return false;
  }
  bool delivered = false;
  try {
    const gs::colmap::Reconstruction model =
        gs::colmap::readReconstruction(utf8FromPath(newest.path), true);
    // Watching is tested again because it may have been turned off during the read.
    if (!model.images.empty() && watching.load() && onModel) {
      // Set before the call, so a callback that throws still counts as called.
      delivered = true;
      onModel(model);
    }
  } catch (...) {
    // Half written or removed under us: the next snapshot will do.
  }
  // Done after a failed read too. Only the folders listed at the start go; one that appeared since
  // then waits for the next look.
  for (const Snapshot& snapshot : snapshots) removeQuietly(snapshot.path);
  // No folder has an empty name, so the next snapshot needs two equal looks even if it repeats
  // this name and size.
  lastName_.clear();
  return delivered;
}

void watchSnapshots(const std::atomic<bool>& watching, const std::string& folder,
                    const ReconstructionCallback& onModel) {
  SnapshotPoller poller(folder);
  while (watching.load()) {
    std::this_thread::sleep_for(kWatchPeriod);
    // Tested again after the sleep, so a stop during it doesn't lead to another look.
    if (!watching.load()) break;
    poller.poll(onModel, watching);
  }
}

LiveView::LiveView(bool enabled, std::string snapshotsFolder, ReconstructionCallback onModel)
    : enabled_(enabled && onModel),
      folder_(std::move(snapshotsFolder)),
      onModel_(std::move(onModel)),
      watching_(enabled_) {}

LiveView::~LiveView() { join(); }

void LiveView::start(ColmapRunner& runner, std::vector<std::string>& mapperArgs,
                     std::int32_t imageCount) {
  // A second start while the watcher runs would add the options twice.
  if (!enabled_ || watcher_.joinable()) return;
  const fs::path folder = pathFromUtf8(folder_);
  std::error_code ignored;
  // Leftovers of an earlier run would otherwise be shown as this one's.
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
  mapperArgs.push_back("--Mapper.snapshot_path");
  mapperArgs.push_back(folder_);
  mapperArgs.push_back(
      runner.option("mapper", {"Mapper.snapshot_frames_freq", "Mapper.snapshot_images_freq"}));
  mapperArgs.push_back(std::to_string(snapshotFrequency(imageCount)));
  // Set before the thread starts, since watchSnapshots returns at once when it finds the flag
  // false, as an earlier stop leaves it.
  watching_.store(true);
  watcher_ = std::jthread([this] { watchSnapshots(watching_, folder_, onModel_); });
}

void LiveView::stop() {
  // Joined first, so the folder isn't removed while the watcher reads from it.
  join();
  if (enabled_) removeQuietly(pathFromUtf8(folder_));
}

void LiveView::join() {
  // Cleared before the join, or the loop would never end. A second call finds nothing to join, so
  // the destructor may follow stop.
  watching_.exchange(false);
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace vesk
