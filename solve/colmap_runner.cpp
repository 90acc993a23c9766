/*
 * Runs COLMAP as a child process and picks the road a project takes through it. run() sorts
 * projects by their scan groups and solver, adjusts a copy of the settings where needed, and hands
 * over to solveProject or to scan placement. step() runs one COLMAP command with its environment,
 * log, progress and cancellation, and turns a failure into an exception. The option functions ask
 * each command for its "-h" listing once and cache it, and a private log folder, made on first
 * use, lasts as long as the runner.
 */
#include "solve/colmap_runner.h"

#include "core/app_folders.h"
#include "core/child_process.h"
#include "platform/error.h"
#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "scan/scan_placement.h"
#include "scan/scan_trajectory_fit.h"
#include "scan/scan_record.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFailureLines = 4;  // COLMAP's last lines quoted in a failure

// The dot keeps a grouped name such as "Mapper.num_threads" whole; a blank, "=" or "-" ends it.
bool isOptionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// The "--name" options of one line of a "-h" listing; "--" alone gives the empty name.
void collectOptionNames(const std::string& line, std::set<std::string>& names) {
  std::size_t at = line.find("--");
  while (at != std::string::npos) {
    std::size_t end = at + 2;
    while (end < line.size() && isOptionChar(line[end])) ++end;
    names.insert(line.substr(at + 2, end - at - 2));
    // Resumes right behind the dashes, so several options on one line are all collected.
    at = line.find("--", at + 2);
  }
}

// The Qt plugins of a COLMAP the installation ships: "plugins" in the COLMAP folder (the parent
// of its bin folder). Qt plugins are code it loads, so no folder found some other way qualifies.
std::string bundledPluginsFolder(const std::string& executable, const std::string& foundIn) {
  if (foundIn != "bundled" || executable.empty()) return {};
  try {
    // Worked out from the path's text: "colmap/bin/colmap.exe" leads to "colmap/plugins".
    // Converting or testing a path may throw, which counts as having no plugins.
    fs::path root = pathFromUtf8(executable).lexically_normal().parent_path();
    if (root.filename() == "bin") root = root.parent_path();
    const fs::path plugins = root / "plugins";
    std::error_code error;
    if (fs::is_directory(plugins, error)) return utf8FromPath(plugins);
  } catch (const std::system_error&) {
  }
  return {};
}

}  // namespace

// log and cancel may be null. Both are kept as pointers and used by later calls, so they must
// outlive the runner.
ColmapRunner::ColmapRunner(ToolLocation colmap, LogStore* log, std::atomic<bool>* cancel,
                           gs::VulkanContext* gpu)
    : colmapPath_(std::move(colmap.executable)),
      pathFolders_(std::move(colmap.pathFolders)),
      foundIn_(std::move(colmap.source)),
      gpu_(gpu),
      log_(log),
      cancelFlag_(cancel) {}

ColmapRunner::~ColmapRunner() {
  // Empty means glogFolder() never made a folder, so there is nothing to delete.
  if (glogFolder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(fs::path(glogFolder_), ignored);
}

ColmapRunner::Result ColmapRunner::run(const Project& project, const Progress& progress,
                                       const ModelCallback& onModel) {
  // Kept for step(), which passes it to commandLine when it logs a command, so it must be set
  // before any solving starts.
  projectFolder_ = project.folder;
  std::size_t scanGroups = 0;
  for (const CameraGroup& group : project.groups) {
    if (group.kind == "scan") ++scanGroups;
  }
  if (scanGroups == 0) {
    if (project.sparse.solver != SolverKind::Speedmap) {
      return solveProject(project, progress, onModel, false, nullptr);
    }
    // Works on a copy, so the caller's project keeps its own folder and settings.
    Project quick = project;
    quick.colmapDirOverride = speedmapDir(project.folder);
    SparseSettings& settings = quick.sparse;
    // The limits only ever lower a setting: an image size of 3200 becomes 1000, while 800 stays.
    settings.maxImageSize = std::min(settings.maxImageSize, 1000);
    settings.maxFeatures = std::min(settings.maxFeatures, 2048);
    settings.sequentialOverlap = std::min(settings.sequentialOverlap, 10);
    settings.mapper = MapperKind::Global;
    std::error_code ignored;
    fs::create_directories(pathFromUtf8(quick.colmapDir()), ignored);
    logLine(0, "Speedmap: a quick check of coverage, and a rough solve to test-train from");
    logLine(0, "Speedmap: features at " + std::to_string(settings.maxImageSize) + " px, up to " +
                   std::to_string(settings.maxFeatures) +
                   " an image; every camera placed at once and adjusted briefly");
    return solveProject(quick, progress, onModel, false, nullptr);
  }

  // The roads through a lidar scan end in the scan's coordinates.
  const std::vector<ScanRecord> records = readScanRecords(framesDir(project.folder));
  if (records.size() == 1 && records.front().capture) {
    logLine(0, "A scanner's capture: its video is solved, then placed in the scan by where the "
               "scanner was when each frame was taken");
    Project copy = project;
    if (copy.sparse.solver != SolverKind::Colmap) {
      logLine(0, std::string("Solving with COLMAP: ") +
                     (copy.sparse.solver == SolverKind::Depmap ? "Depmap does not take fisheye frames"
                                                               : "a quick check would place only some of the frames"));
      copy.sparse.solver = SolverKind::Colmap;
    }
    for (CameraGroup& group : copy.groups) {
      // Renamed in the copy only, so that it is solved as fisheye footage; the placement below
      // gets the original project, whose groups are still "scan".
      if (group.kind == "scan") group.kind = "dualfisheye";
    }
    std::string folder;
    // The address of folder goes to solveProject and its content on to placeCapture, so the solve
    // must come first.
    solveProject(copy, progress, onModel, false, &folder);
    const ScanPlacement::Result placed =
        ScanPlacement::placeCapture(project, folder, log_, progress, [this] { return isCancelled(); });
    return inTheScan(placed.views);
  }
  // With nothing but scan groups, the placement alone gives the result and solveProject is not
  // called.
  if (scanGroups == project.groups.size()) {
    const ScanPlacement::Result placed =
        ScanPlacement::place(project, log_, progress, [this] { return isCancelled(); });
    Result result;
    result.imagesRegistered = result.imagesOffered = placed.views;
    result.modelCount = 1;
    result.summary = std::to_string(placed.views) + " views placed by the scan";
    return result;
  }
  // Without a placed scan the footage has nothing to anchor on: say so before COLMAP runs.
  ScanPlacement::projectScan(project.folder);
  Project copy = project;
  if (copy.sparse.solver != SolverKind::Colmap) {
    logLine(0, "A lidar scan with your own footage solves with COLMAP, among the scanner's views");
    copy.sparse.solver = SolverKind::Colmap;
  }
  copy.sparse.mapper = MapperKind::Incremental;
  std::size_t images = 0;
  for (const CameraGroup& group : copy.groups) images += group.images.size();
  // Exhaustive matching tries every pair, which grows with the square of the count: 100 images
  // make 4950 pairs, 1000 make 499500. The count includes the scanner's views, as they are matched
  // too.
  copy.sparse.matcher = images <= kMostViewsMatchedExhaustively ? Matcher::Exhaustive : Matcher::VocabTree;
  return solveProject(copy, progress, onModel, true, nullptr);
}

// Without a flag the run can never be cancelled.
bool ColmapRunner::isCancelled() const { return cancelFlag_ && cancelFlag_->load(); }

void ColmapRunner::logLine(std::int32_t level, const std::string& text) const {
  if (log_) log_->add(level, text);
}

std::string ColmapRunner::glogFolder() {
  if (!glogFolder_.empty()) return glogFolder_;
  // COLMAP leaves glog files on every run; they go into a folder of this runner's own.
  try {
    const fs::path base = pathFromUtf8(temporaryDir());
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path folder = base / ("colmap-logs-" + std::to_string(entropy()));
      std::error_code error;
      // create_directory returns false for a folder that already exists, so only one made here is
      // kept and later deleted by the destructor. A taken name leads to another random number, up
      // to 16 times.
      if (fs::create_directory(folder, error)) {
        glogFolder_ = utf8FromPath(folder);
        break;
      }
    }
  } catch (const std::exception&) {
    // No private temporary folder: COLMAP keeps its own default.
  }
  return glogFolder_;
}

std::map<std::string, std::string> ColmapRunner::childEnvironment() {
  std::map<std::string, std::string> environment;
  // Each variable is set only when its folder exists; otherwise COLMAP's own default stays in
  // force.
  if (const std::string folder = glogFolder(); !folder.empty()) {
    environment["GLOG_log_dir"] = folder;
  }
  if (const std::string plugins = bundledPluginsFolder(colmapPath_, foundIn_); !plugins.empty()) {
    environment["QT_PLUGIN_PATH"] = plugins;
  }
  return environment;
}

void ColmapRunner::step(const std::string& name, const std::vector<std::string>& args,
                        const Progress& progress, const LineParser& lineParser, bool logOutput,
                        bool logCommand) {
  if (log_ && logCommand) {
    std::string shown = commandLine("", args, projectFolder_);
    // The empty program name can leave a blank in front of the arguments.
    if (!shown.empty() && shown.front() == ' ') shown.erase(0, 1);
    log_->add(0, "$ colmap " + shown);
  }
  // Shows the step's name, without a fraction, before the child has printed anything.
  if (progress) progress(name, std::nullopt);

  ProcessOptions options;
  options.extraPath = pathFolders_;
  options.cancel = cancelFlag_;
  options.environment = childEnvironment();
  // Qt's offscreen platform needs no display. While the GPU is watched, Qt keeps its usual
  // platform instead.
  if (!watchGpu_) options.environment["QT_QPA_PLATFORM"] = "offscreen";

  // The handler runs on the reader thread, which must not throw: a failure of the caller's
  // callbacks is kept and raised here once the child has ended.
  std::exception_ptr handlerFailure;
  const auto onLine = [&](const std::string& line) {
    // Only the first failure is kept. The child is not stopped by it; its remaining lines are just
    // dropped.
    if (handlerFailure) return;
    try {
      if (logOutput && log_ && line.find("Elapsed time") == std::string::npos) {
        log_->add(0, "  " + line);
      }
      // These messages are noted apart from the exit code: the flag is set even if the child goes
      // on to succeed, and step() neither clears it nor throws because of it.
      if (watchGpu_ && (line.find("Failed to create feature") != std::string::npos ||
                        line.find("Not enough GPU memory") != std::string::npos)) {
        gpuFailed_ = true;
      }
      if (lineParser) {
        // The parser comes last, so a line is logged and checked for GPU trouble even when the
        // parser throws.
        if (const std::optional<double> fraction = lineParser(line); fraction && progress) {
          progress(name, fraction);
        }
      }
    } catch (...) {
      handlerFailure = std::current_exception();
    }
  };
  const ProcessResult result = runProcess(colmapPath_, args, onLine, options);

  // The order matters: a cancelled child may also look like a failed one, and an exception from a
  // callback tells more than the exit code, so both are raised before the generic errors.
  if (result.cancelled) throw Cancelled();
  if (handlerFailure) std::rethrow_exception(handlerFailure);
  if (!result.started) {
    throw Error("Could not run COLMAP (" + colmapPath_ + "): " + result.error);
  }
  if (result.exitCode != 0) {
    std::string message =
        name + " failed (COLMAP exit code " + std::to_string(result.exitCode) + ")";
    // With 10 kept lines, quoting starts at index 6; with four or fewer, all are quoted.
    const std::size_t first =
        result.lastLines.size() > kFailureLines ? result.lastLines.size() - kFailureLines : 0;
    for (std::size_t i = first; i < result.lastLines.size(); ++i) {
      message += "\n" + result.lastLines[i];
    }
    throw Error(message);
  }
}

std::string ColmapRunner::option(const std::string& command,
                                 const std::vector<std::string>& names) {
  auto cached = optionCache_.find(command);
  if (cached == optionCache_.end()) {
    std::set<std::string> listed;
    ProcessOptions options;
    options.extraPath = pathFolders_;
    if (const std::string folder = glogFolder(); !folder.empty()) {
      options.environment["GLOG_log_dir"] = folder;
    }
    // Neither the exit code nor a failure to start matters: an empty listing is the answer.
    runProcess(colmapPath_, {command, "-h"},
               [&](const std::string& line) { collectOptionNames(line, listed); }, options);
    // An empty listing is cached too, so a COLMAP that cannot start is asked only once for each
    // command.
    cached = optionCache_.emplace(command, std::move(listed)).first;
  }
  // The order of names is the order of preference, which lets a caller list several spellings of
  // one option and get the one this COLMAP knows.
  for (const std::string& name : names) {
    if (cached->second.count(name)) return "--" + name;
  }
  // When none is listed, the first name is used all the same, so the caller always gets an
  // argument to pass.
  return names.empty() ? std::string("--") : "--" + names.front();
}

bool ColmapRunner::hasOption(const std::string& command, const std::string& name) {
  // Called only to fill the cache, so the lookup below finds a real listing; the returned text is
  // not used.
  option(command, {});
  return optionCache_[command].count(name) > 0;
}

bool ColmapRunner::hasCommand(const std::string& command) {
  option(command, {"database_path"});
  // A command counts as present when its listing named at least one option, so a COLMAP that
  // failed to start has no commands.
  return !optionCache_[command].empty();
}

ColmapRunner::Result inTheScan(std::int32_t views) {
  ColmapRunner::Result result;
  // Both counts get the number of placed views, so the result shows no shortfall.
  result.imagesRegistered = result.imagesOffered = views;
  result.modelCount = 1;
  result.summary = std::to_string(views) + " views in the scan's coordinates";
  return result;
}

void writeSpeedmapNote(const std::string& projectFolder, const ColmapRunner& runner,
                       ColmapRunner::Result& result) {
  const std::string path = speedmapTxtPath(projectFolder);
  const fs::path target = pathFromUtf8(path);
  const fs::path temporary = pathFromUtf8(path + ".tmp");
  std::error_code error;
  bool written = false;
  {
    // The note goes to a temporary file first, so a failed write leaves an earlier note intact.
    // The inner block closes the stream before the rename, since Windows may refuse to move an
    // open file.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "Made by Speedmap: a rough solve to test-train from.\n";
    // Flushing brings a write error to light before the stream's state is read.
    out.flush();
    written = static_cast<bool>(out);
  }
  if (written) {
    fs::rename(temporary, target, error);
    written = !error;
  }
  if (!written) {
    fs::remove(temporary, error);
    throw Error("Could not write " + path + " (disk full?)");
  }
  if (LogStore* log = runner.log()) {
    log->add(0,
             "Speedmap: a dataset to test-train from \xE2\x80\x94 rough cameras, so a scene "
             "trained from it comes out softer than a full solve's");
  }
  // Reached only once the note is in place, since a failure throws above. An existing speedmap
  // record is kept and merely marked.
  if (!result.speedmap) result.speedmap.emplace();
  result.speedmap->datasetMade = true;
}

}  // namespace vesk
