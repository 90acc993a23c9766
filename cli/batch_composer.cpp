// quillane_create_batch: a folder of captures becomes a batch.json; nothing is built.
#include "cli/mcp_arguments.h"
#include "cli/mcp_server.h"
#include "cli/settings_overrides.h"
#include "core/ingest_error.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "ingest/input_classification.h"
#include "ingest/video_info.h"

#include <algorithm>
#include <filesystem>

namespace vesk {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The regular files directly in the folder; a listing error is the tool's failure.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // An entry whose type cannot be read is left out, while an error of the listing itself throws.
    std::error_code status;
    if (entry.is_regular_file(status)) files.push_back(utf8FromPath(entry.path()));
  }
  return files;
}

bool holdsModel(const fs::path& folder) { return !gs::colmap::findModel(utf8FromPath(folder)).empty(); }

// A model is enough by itself, even with no image or video directly in the folder.
bool holdsCapture(const fs::path& folder) {
  if (holdsModel(folder)) return true;
  const std::vector<std::string> files = filesIn(folder);
  return std::any_of(files.begin(), files.end(),
                     [](const std::string& f) { return isImageFile(f) || isVideoFile(f); });
}

// Keeps hidden folders and project folders out of the batch. The suffix counts only behind a name:
// "bike_quillane" is passed over, a folder called just "_quillane" is not.
bool queueable(const fs::path& folder) {
  const std::string name = utf8FromPath(folder.filename());
  if (name.empty() || name[0] == '.') return false;
  constexpr std::string_view kProjectSuffix = "_quillane";
  if (name.size() > kProjectSuffix.size() && name.ends_with(kProjectSuffix)) return false;
  return holdsCapture(folder);
}

// A capture of videos alone queues each video; any other capture queues its folder.
std::vector<std::string> queuePaths(const fs::path& capture) {
  // Two videos alone give two items; with a single photo beside them, or a model, the folder
  // becomes one item.
  const std::vector<std::string> files = filesIn(capture);
  std::vector<std::string> videos;
  bool images = false;
  for (const std::string& file : files) {
    images = images || isImageFile(file);
    if (isVideoFile(file)) videos.push_back(file);
  }
  if (holdsModel(capture) || images || videos.empty()) return {utf8FromPath(capture)};
  // A directory is listed in no particular order, so sorting keeps the batch the same from one
  // call to the next.
  std::sort(videos.begin(), videos.end());
  return videos;
}

// Why the item would fail when its turn comes, as the run tool would refuse it up front: a
// video the classification refuses, or one whose metadata cannot be read.
std::optional<std::string> itemProblem(const BatchQueue::Item& item) {
  // The first source with a problem decides, and the later ones are not looked at.
  for (const InputSource& source : item.sources) {
    if (std::optional<std::string> problem = videoInputProblem(source)) return problem;
    const bool footage = source.kind == InputKind::Video || source.kind == InputKind::Video360 ||
                         source.kind == InputKind::DualFisheye;
    std::error_code error;
    // Only footage that is a regular file is probed; other kinds of input and paths that are not
    // files pass without a reading.
    if (!footage || !fs::is_regular_file(pathFromUtf8(source.path), error)) continue;
    try {
      // Called only to see whether it throws. An IngestError becomes the item's problem, and any
      // other exception goes on to the caller.
      probeVideo(source.path);
    } catch (const IngestError& failure) {
      return std::string(failure.what());
    }
  }
  return std::nullopt;
}

}  // namespace

// Finds the captures, turns them into queue items, drops those that would fail, applies the
// caller's settings to the rest, and writes the file. The arguments are all parsed first, so a bad
// one ends the call before any folder is read or anything written.
json Server::createBatch(const json& arguments) {
  const std::string folder = requiredPathArg(arguments, "folder");
  const std::string destination = requiredPathArg(arguments, "destination");
  const std::optional<int> iterations = intArg(arguments, "iterations");
  const std::optional<gs::Technique> technique = techniqueArg(arguments);
  const SettingsOverrides overrides = parseSettingsArguments(arguments);

  const fs::path root = pathFromUtf8(folder);
  std::error_code error;
  if (!fs::is_directory(root, error)) throw Failure{"No such folder: " + folder};
  std::vector<fs::path> captures;
  // A folder that is itself a capture is the only one, and its subfolders are not searched for
  // more. Otherwise the folders directly inside it are tried, one level deep.
  if (holdsCapture(root)) {
    captures.push_back(root);
  } else {
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      std::error_code status;
      if (entry.is_directory(status) && queueable(entry.path())) captures.push_back(entry.path());
    }
    std::sort(captures.begin(), captures.end());
  }
  if (captures.empty()) {
    throw Failure{"Nothing to queue in " + folder +
                  " — no images, video or reconstruction in it or the folders inside it."};
  }
  std::vector<std::string> paths;
  for (const fs::path& capture : captures) {
    for (std::string& path : queuePaths(capture)) paths.push_back(std::move(path));
  }

  BatchQueue queue;
  queue.add(paths, preferences_);
  json leftOut = json::array();
  // The test also notes the reason for each item it removes, so what is left out can be reported
  // after the item is gone.
  std::erase_if(queue.items, [&](const BatchQueue::Item& item) {
    const std::optional<std::string> problem = itemProblem(item);
    if (problem) leftOut.push_back({{"path", item.selection}, {"problem", *problem}});
    return problem.has_value();
  });
  // With every item refused, the call fails with the first reason in full and only counts the
  // others: three refused captures give "The other 2 captures".
  if (queue.items.empty() && !leftOut.empty()) {
    std::string message = "Nothing to queue in " + folder + ": " + leftOut[0]["problem"].get<std::string>();
    if (leftOut.size() > 1)
      message += " The other " + std::to_string(leftOut.size() - 1) + " captures cannot be read either.";
    throw Failure{message};
  }
  for (BatchQueue::Item& item : queue.items) {
    // Zero or a negative number becomes 1. The general overrides are applied after these two
    // arguments, so they have the last word on any setting both touch.
    if (iterations) item.training.iterations = std::max(1, *iterations);
    if (technique) item.training.technique = *technique;
    overrides.applyToTraining(item.training);
    overrides.applyToSparse(item.sparse);
    overrides.applyToIngest(item.ingest);
  }
  // Must be set before write, which is given no path of its own.
  queue.folder = destination;
  const std::string file = utf8FromPath(pathFromUtf8(destination) / "batch.json");
  try {
    // Any standard exception is turned into a Failure that keeps its text, the form in which this
    // method reports its other errors.
    queue.write();
  } catch (const std::exception& failure) {
    throw Failure{failure.what()};
  }
  // Success only when what was written reads back as this batch.
  try {
    BatchQueue check;
    check.read(file);
    // Compares only the number of items. A file that cannot be read back ends in the same message
    // as one with the wrong number.
    if (check.items.size() != queue.items.size()) throw Failure{"Could not write " + file + "."};
  } catch (const std::exception&) {
    throw Failure{"Could not write " + file + "."};
  }

  json items = json::array();
  for (const BatchQueue::Item& item : queue.items) {
    items.push_back({{"iterations", item.training.iterations},
                     {"kind", item.colmapImport.empty() ? item.describe()
                                                        : "reconstruction — trains only"},
                     {"name", item.title()},
                     {"technique", item.training.technique == gs::Technique::MCMC ? "mcmc" : "vanilla"}});
  }
  // The count is of the items kept, so captures under left_out are not part of it.
  json result = {{"batch", file},
                 {"destination", destination},
                 {"items", std::move(items)},
                 {"note", "Nothing was built. Open it in the app's Batch window (Load Saved Batch), or "
                          "pass it to quillane_batch."},
                 {"projects", queue.items.size()}};
  // Captures that would fail when their turn came are named here instead of queued.
  if (!leftOut.empty()) result["left_out"] = std::move(leftOut);
  return result;
}

}  // namespace vesk
