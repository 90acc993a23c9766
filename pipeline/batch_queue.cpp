/*
 * Builds a list of captures into projects, one at a time, on a background thread, and keeps the
 * list in a JSON file so that it can be resumed. add and read fill the queue, and start launches
 * run. For each unfinished item, run takes a copy under the mutex, builds it without the lock by
 * driving the pipeline and polling for its end, then records the outcome through setItemState. The
 * file is rewritten before and after each build, and a failed write is logged without ending the
 * run.
 */
#include "pipeline/batch_queue.h"

#include "core/bounded_file.h"
#include "core/file_replace.h"
#include "core/log_store.h"
#include "core/preferences.h"
#include "core/project_file.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/project_creation.h"
#include "ingest/input_classification.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace vesk {

namespace {

namespace fs = std::filesystem;

// Both waits in run sleep this long between checks, so a finished build may be noticed about 200
// ms late.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr const char* kBatchFile = "batch.json";
// Far above any real batch (a few kB an item), low enough that a wrong file cannot exhaust memory.
constexpr std::size_t kMaxBatchFileBytes = std::size_t{64} << 20;

bool any(const std::vector<InputSource>& sources, bool (*test)(const InputSource&)) {
  return std::any_of(sources.begin(), sources.end(), test);
}

// An empty list passes too; add drops paths without sources before it asks.
bool all(const std::vector<InputSource>& sources, InputKind kind) {
  return std::all_of(sources.begin(), sources.end(),
                     [kind](const InputSource& s) { return s.kind == kind; });
}

nlohmann::json itemJson(const BatchQueue::Item& item) {
  nlohmann::json object = writeSettings(item.ingest, item.sparse, item.training);
  nlohmann::json sources = nlohmann::json::array();
  for (const InputSource& source : item.sources)
    sources.push_back({{"kind", inputKindId(source.kind)}, {"path", source.path}});
  object["sources"] = std::move(sources);
  object["colmapImport"] = item.colmapImport;
  object["selection"] = item.selection;
  // A build in progress is stored as waiting: a run that dies mid-item retries it.
  object["state"] = item.state == BatchItemState::Finished ? "finished"
                    : item.state == BatchItemState::Failed ? "failed"
                                                           : "waiting";
  object["note"] = item.note;
  object["projectRoot"] = item.projectRoot;
  return object;
}

// A missing key reads as an empty string, so a partial item still loads; a value of another type
// throws, and read reports it.
std::string text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? std::string() : found->get<std::string>();
}

BatchQueue::Item itemFromJson(const nlohmann::json& object) {
  BatchQueue::Item item;
  readSettings(object, item.ingest, item.sparse, item.training);
  if (const auto sources = object.find("sources"); sources != object.end()) {
    for (const nlohmann::json& source : *sources) {
      InputSource input;
      input.path = text(source, "path");
      parseInputKind(text(source, "kind"), input.kind);
      item.sources.push_back(std::move(input));
    }
  }
  item.colmapImport = text(object, "colmapImport");
  item.selection = text(object, "selection");
  // A missing or unknown state counts as waiting, so the item is built rather than skipped.
  const std::string state = text(object, "state");
  item.state = state == "finished" ? BatchItemState::Finished
               : state == "failed" ? BatchItemState::Failed
                                   : BatchItemState::Waiting;
  item.note = text(object, "note");
  item.projectRoot = text(object, "projectRoot");
  return item;
}

std::string lastComponent(const std::string& path) {
  const fs::path p = pathFromUtf8(path);
  std::string name = utf8FromPath(p.filename());
  // A trailing separator leaves the file name empty: for "/data/scan/" the parent path is
  // "/data/scan", whose last part is "scan".
  if (name.empty()) name = utf8FromPath(p.parent_path().filename());
  return name;
}

}  // namespace

bool nothingToBuild(const std::string& path, const std::vector<InputSource>& sources) {
  std::error_code error;
  const fs::path where = pathFromUtf8(path);
  if (!fs::exists(where, error)) return true;
  if (sources.empty()) return true;
  if (!fs::is_directory(where, error)) return false;
  // An existing folder with sources is turned down in this one case: a single image source and no
  // media listed. Another kind of source, or a second one, counts as something to build.
  return sources.size() == 1 && sources.front().kind == InputKind::Images &&
         listMediaFiles(path, false).empty();
}

std::string batchStateName(BatchItemState state) {
  switch (state) {
    case BatchItemState::Finished: return "finished";
    case BatchItemState::Failed: return "failed";
    case BatchItemState::Running: return "running";
    default: return "waiting";
  }
}

std::string BatchQueue::Item::describe() const {
  if (!colmapImport.empty()) return "Existing reconstruction - training only";
  std::string names;
  for (const InputSource& source : sources) {
    if (!names.empty()) names += ", ";
    names += inputKindName(source.kind);
  }
  return names;
}

std::string BatchQueue::Item::title() const {
  if (!colmapImport.empty()) return lastComponent(colmapImport);
  if (!selection.empty()) return lastComponent(selection);
  if (sources.empty()) return "(empty)";
  std::string name = fileNameOf(sources.front().path);
  if (sources.size() > 1) name += " + " + std::to_string(sources.size() - 1);
  return name;
}

BatchQueue::~BatchQueue() {
  stop.store(true);
  // The thread looks at stop between items only, so this join waits until a build in progress has
  // ended.
  if (thread_.joinable()) thread_.join();
}

void BatchQueue::add(const std::vector<std::string>& paths, const Preferences& preferences) {
  (void)preferences;  // media are classified by their files alone here
  // The lock spans the whole loop, so one call's items stay together in the list. If a path
  // throws, the items added before it remain queued.
  std::lock_guard lock(mutex);
  for (const std::string& given : paths) {
    const std::string path = utf8FromPath(fs::absolute(pathFromUtf8(given)));
    Item item;
    std::error_code error;
    // A folder in which a COLMAP model is found goes in as an import without sources; other paths
    // are classified into inputs.
    if (fs::is_directory(pathFromUtf8(path), error) && !gs::colmap::findModel(path).empty()) {
      item.colmapImport = path;
    } else {
      item.sources = inputsAt(path);
      item.selection = path;
      if (nothingToBuild(path, item.sources)) continue;
      item.sparse.matcher = matcherForInputs(item.sources, item.ingest);
      if (all(item.sources, InputKind::Video360)) item.sparse.cameraModel = "PINHOLE";
      if (all(item.sources, InputKind::DualFisheye)) item.sparse.cameraModel = "OPENCV_FISHEYE";
      if (std::any_of(item.sources.begin(), item.sources.end(),
                      [](const InputSource& s) { return s.kind == InputKind::Scan; }))
        item.training.depthGuidance = true;
      // This check comes last, so an FJD capture ends up with the fisheye model whatever the
      // checks above chose.
      if (any(item.sources, isFjdCapture)) item.sparse.cameraModel = "OPENCV_FISHEYE";
    }
    item.training.visualizerEnabled = false;  // batch builds do not drive the live view
    items.push_back(std::move(item));
  }
}

void BatchQueue::remove(int index) {
  std::lock_guard lock(mutex);
  if (index >= 0 && static_cast<std::size_t>(index) < items.size())
    items.erase(items.begin() + index);
  // Keeps the selection inside the shortened list: with three items and the last one selected,
  // removing one moves it from 2 to 1, and an emptied list gives -1.
  if (selection >= static_cast<std::int32_t>(items.size()))
    selection = static_cast<std::int32_t>(items.size()) - 1;
}

void BatchQueue::clear() {
  std::lock_guard lock(mutex);
  items.clear();
  folder.clear();
  selection = -1;
}

void BatchQueue::resetStates() {
  std::lock_guard lock(mutex);
  for (Item& item : items) {
    // projectRoot is kept, so an item still names its last project folder until another build
    // replaces it.
    item.state = BatchItemState::Waiting;
    item.note.clear();
  }
}

bool BatchQueue::hasFinished() const {
  std::lock_guard lock(mutex);
  return std::any_of(items.begin(), items.end(),
                     [](const Item& i) { return i.state == BatchItemState::Finished; });
}

bool BatchQueue::hasWork() const {
  std::lock_guard lock(mutex);
  // Failed items count as work, which matches run: it passes over finished items only.
  return !folder.empty() && std::any_of(items.begin(), items.end(), [](const Item& i) {
           return i.state != BatchItemState::Finished;
         });
}

std::string BatchQueue::summary() const {
  std::lock_guard lock(mutex);
  std::size_t finished = 0, failed = 0;
  for (const Item& item : items) {
    // The comparison adds 0 or 1. Waiting and running items show up only in the total.
    finished += item.state == BatchItemState::Finished;
    failed += item.state == BatchItemState::Failed;
  }
  std::string text = std::to_string(items.size()) + (items.size() == 1 ? " project" : " projects");
  if (finished > 0) text += " - " + std::to_string(finished) + " built";
  if (failed > 0) text += " - " + std::to_string(failed) + " failed";
  return text;
}

void BatchQueue::write() {
  std::string target;
  std::string bytes;
  {
    // The lock covers only the snapshot of the queue; the file is written below without it, so
    // pollers are not held up by the disk.
    std::lock_guard lock(mutex);
    if (folder.empty()) return;
    nlohmann::json document = nlohmann::json::object();
    document["destination"] = folder;
    document["items"] = nlohmann::json::array();
    for (const Item& item : items) document["items"].push_back(itemJson(item));
    // Paths and notes may carry bytes from outside that are not UTF-8.
    bytes = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    target = utf8FromPath(pathFromUtf8(folder) / kBatchFile);
  }
  FileReplace how;
  how.suffix = ".tmp";
  how.makeFolder = true;
  replaceFile(target, bytes, how);
}

void BatchQueue::read(const std::string& path) {
  const fs::path given = pathFromUtf8(path);
  std::error_code error;
  const fs::path file = fs::is_directory(given, error) ? given / kBatchFile : given;
  const std::string name = utf8FromPath(file);
  const std::optional<std::string> content = readBoundedFile(name, name, kMaxBatchFileBytes, "batch");
  if (!content) throw std::runtime_error("No batch.json in " + path);

  // Everything is read before the queue changes, so a damaged file leaves the batch as it was.
  std::string destination;
  std::vector<Item> read;
  // Both handlers rethrow the library's errors as std::runtime_error with the file's name.
  // parse_error derives from exception, so its handler has to come first.
  try {
    const nlohmann::json document = nlohmann::json::parse(*content);
    const auto found = document.find("destination");
    // Without a stored destination, the folder that holds the batch file is used, made absolute so
    // that it does not depend on a later working directory.
    destination = found != document.end() ? found->get<std::string>()
                                          : utf8FromPath(fs::absolute(file).parent_path());
    if (const auto list = document.find("items"); list != document.end()) {
      for (const nlohmann::json& element : *list) read.push_back(itemFromJson(element));
    }
  } catch (const nlohmann::json::parse_error&) {
    throw std::runtime_error(name + " could not be read: it is not valid JSON.");
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(name + " could not be read: a value in it has the wrong type.");
  }

  std::lock_guard lock(mutex);
  items = std::move(read);
  folder = std::move(destination);
}

void BatchQueue::start(Pipeline& pipeline, Engine& engine, LogStore& log) {
  if (running.load()) return;
  // A thread that has ended stays joinable until it is joined, and assigning over a joinable
  // std::thread terminates the program.
  if (thread_.joinable()) thread_.join();
  stop.store(false);
  // Set before the thread exists, so that a poller sees the run at once and the reset at the end
  // of run cannot be overwritten by this store. If the thread cannot be created, the handler takes
  // it back.
  running.store(true);
  try {
    thread_ = std::thread([this, &pipeline, &engine, &log] { run(pipeline, engine, log); });
  } catch (...) {
    running.store(false);
    throw;
  }
}

void BatchQueue::setItemState(std::size_t index, BatchItemState state, const std::string& note,
                              const std::string& projectRoot) {
  std::lock_guard lock(mutex);
  // The lock was free during the build, so the index is checked against the list again.
  if (index >= items.size()) return;
  items[index].state = state;
  items[index].note = note;
  if (!projectRoot.empty()) items[index].projectRoot = projectRoot;
}

void BatchQueue::writeLogged(LogStore& log) {
  try {
    write();
  } catch (const std::exception& error) {
    log.add(3, std::string("Batch: ") + error.what());
  }
}

void BatchQueue::run(Pipeline& pipeline, Engine& engine, LogStore& log) {
  for (std::size_t i = 0;; ++i) {
    Item item;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex);
      // The size is read afresh on each pass, so items added during a run are built too.
      if (i >= items.size()) break;
      if (items[i].state == BatchItemState::Finished) continue;
      items[i].state = BatchItemState::Running;
      items[i].note.clear();
      // The build works on this copy, because the list may grow and move its elements while the
      // lock is free.
      item = items[i];
      count = items.size();
    }
    if (stop.load()) break;
    current.store(static_cast<std::int32_t>(i));
    writeLogged(log);

    const std::string title = item.title();
    // A std::exception from the steps below fails this item alone; the loop then goes on to the
    // next.
    try {
      while (pipeline.isRunning() || engine.isBusy()) std::this_thread::sleep_for(kPollInterval);
      std::string destination;
      {
        std::lock_guard lock(mutex);
        destination = folder;
      }
      const bool importing = !item.colmapImport.empty();
      Project project = importing ? importDataset(item.colmapImport, destination)
                                  : createProject(item.sources, destination, item.selection);
      project.ingest = item.ingest;
      project.sparse = item.sparse;
      project.training = item.training;
      // Switched off again here because the settings of an item loaded from a batch file may have
      // the live view on.
      project.sparse.liveView = false;
      project.training.visualizerEnabled = false;
      project.save();
      log.add(0, "Batch: building " + title + " (" + std::to_string(i + 1) + " of " +
                     std::to_string(count) + ")");
      pipeline.openProject(project);

      struct Completion {
        std::atomic<bool> success{false};
        std::string message;
        std::atomic<bool> done{false};
      };
      // The callback holds its own reference, so the state lives as long as the callback does.
      // done is stored last: once the loop below sees it set, message, which is a plain string,
      // has been completely written.
      auto completion = std::make_shared<Completion>();
      // Installed before run is called, since a short build could otherwise end with nobody
      // listening.
      pipeline.onFinished = [completion](bool success, const std::string& message) {
        completion->success.store(success);
        completion->message = message;
        completion->done.store(true);
      };
      // An import already has its reconstruction and goes straight to training; sources begin at
      // the frames stage. On a false return the callback is removed and the item fails through the
      // catch below.
      if (!pipeline.run(importing ? Stage::Train : Stage::Frames, Stage::Train)) {
        pipeline.onFinished = nullptr;
        throw std::runtime_error("the pipeline was busy");
      }
      while (!completion->done.load()) std::this_thread::sleep_for(kPollInterval);
      pipeline.onFinished = nullptr;

      const TrainStatus status = engine.status();
      if (completion->success.load()) {
        std::string note = std::to_string(status.splats) + " splats";
        if (status.hasHeldOut) {
          char psnr[48];
          std::snprintf(psnr, sizeof psnr, " - PSNR %.2f dB", static_cast<double>(status.heldOutPsnr));
          note += psnr;
        }
        setItemState(i, BatchItemState::Finished, note, project.folder);
      } else {
        // The project folder is recorded for a failed build too. In the catch below a project may
        // not exist yet, so an empty string is passed and the earlier folder stays.
        setItemState(i, BatchItemState::Failed, completion->message, project.folder);
      }
    } catch (const std::exception& error) {
      setItemState(i, BatchItemState::Failed, error.what(), "");
      log.add(3, "Batch: " + title + " failed: " + error.what());
    }
    writeLogged(log);
  }
  current.store(-1);
  writeLogged(log);
  log.add(0, "Batch finished: " + summary());
  // Last, so that a poller that sees the run end finds its file and its log complete.
  running.store(false);
}

}  // namespace vesk
