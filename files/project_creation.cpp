/*
 * Sets up a project folder on disk, starting either from fresh media or from an existing COLMAP
 * dataset. Both routes take a name from a path, claim an unused folder through createUniqueFolder,
 * fill in settings and save the project last, so whatever is changed before the save is kept with
 * it. The media route picks a matcher and camera model from the kinds of input, while the dataset
 * route reads hints found beside the model. One ascending list of iteration counts serves the
 * capture suggestions, the choice for a number of views and the training hint, so these stay in
 * step.
 */
#include "files/project_creation.h"

#include "platform/error.h"
#include "core/project_file.h"
#include "core/project_paths.h"
#include "core/technique.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "core/fjd_capture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vesk {

namespace {

namespace fs = std::filesystem;

// "30,000": a comma between each group of three digits.
std::string groupDigits(long long value) {
  const std::string digits = std::to_string(value < 0 ? -value : value);
  std::string text = value < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i when the digits still to come are a multiple of three: in
    // "30000" that is i = 2, with three left. The test i > 0 keeps "100000" from starting with
    // one.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// The path without separators at its end, except a root's own.
fs::path withoutTrailingSeparator(fs::path path) {
  // "a/b/" has no filename and its parent_path is "a/b", so one step drops the separator. The
  // has_relative_path test stops at a root, whose parent is itself and would loop forever.
  while (!path.empty() && !path.has_filename() && path.has_relative_path())
    path = path.parent_path();
  return path;
}

// The separator goes first because the parent of "a/b/" would otherwise come out as "a/b", which
// is the folder itself and not the one around it.
std::string parentOf(const std::string& utf8Path) {
  return utf8FromPath(withoutTrailingSeparator(pathFromUtf8(utf8Path)).parent_path());
}

// True for an empty list, as std::all_of is; createProject turns an empty list away before it gets
// here.
bool allOfKind(const std::vector<InputSource>& inputs, InputKind kind) {
  return std::all_of(inputs.begin(), inputs.end(),
                     [kind](const InputSource& input) { return input.kind == kind; });
}

// Pictures under the folder, at any depth, hidden ones left out; counting stops past the limit.
std::size_t picturesUnder(const std::string& folder, std::size_t limit) {
  std::size_t count = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(pathFromUtf8(folder), fs::directory_options::skip_permission_denied, error);
  // Counting runs to limit + 1 and no further, which is enough for the caller to see that the
  // limit was passed without walking a huge tree. A folder that cannot be opened counts as 0.
  for (const fs::recursive_directory_iterator end; !error && it != end && count <= limit; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      // Skipping the entry alone is not enough: the iterator would still descend into a hidden
      // folder and count the pictures in it.
      it.disable_recursion_pending();
      continue;
    }
    // A separate error code, so that an entry whose type cannot be read is just not counted;
    // setting the loop's own code would end the walk.
    std::error_code typeError;
    if (it->is_regular_file(typeError) && isImageFile(name)) ++count;
  }
  return count;
}

}  // namespace

// Each rule needs every input to be of one kind, so photos mixed with 360 stills match neither
// test and are matched sequentially.
Matcher matcherForInputs(const std::vector<InputSource>& inputs, const IngestSettings& ingest) {
  if (allOfKind(inputs, InputKind::Images)) return Matcher::Exhaustive;
  if (!allOfKind(inputs, InputKind::Photos360)) return Matcher::Sequential;
  // A sequential window over the stills' names pairs each with the next two or three only: a
  // ring of them can close warped.
  const std::size_t perStill =
      static_cast<std::size_t>(std::max(ingest.viewsPerFrame, 3) + (ingest.includePoles ? 2 : 0));
  // The limit on views becomes a limit on stills, rounded down. Eight views per frame plus the two
  // poles make 10 per still; a setting below 3 counts as 3, so the divisor is never zero.
  const std::size_t most = kMostViewsMatchedExhaustively / perStill;
  std::size_t stills = 0;
  // The limit holds for the sum over the folders, and each walk may stop at most + 1, so a single
  // folder over the limit is enough to give Sequential.
  for (const InputSource& input : inputs) stills += picturesUnder(input.path, most);
  return stills <= most ? Matcher::Exhaustive : Matcher::Sequential;
}

namespace {

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
  return text;
}

}  // namespace

std::string nameFromPath(const std::string& path) {
  const fs::path p = pathFromUtf8(path);
  std::error_code error;
  const fs::file_status status = fs::symlink_status(p, error);
  // A folder keeps the dots in its name: the folder "trip.v2/" gives "trip.v2", while the file
  // "trip.v2.mp4" loses only ".mp4". The status is that of the path itself, so a symbolic link is
  // named like a file.
  if (!error && fs::is_directory(status))
    return utf8FromPath(withoutTrailingSeparator(p).filename());
  return utf8FromPath(p.filename().stem());
}

std::string uniqueFolderPath(const std::string& parent, const std::string& leaf) {
  const fs::path base = pathFromUtf8(parent);
  for (long long n = 1;; ++n) {
    const fs::path candidate = base / pathFromUtf8(n == 1 ? leaf : leaf + "_" + std::to_string(n));
    std::error_code error;
    const fs::file_status status = fs::symlink_status(candidate, error);
    // symlink_status does not follow links, so a dangling link still counts as taken. The type is
    // none when the status cannot be read; accepting the name then keeps the loop from running on
    // without end.
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none)
      return utf8FromPath(candidate);
  }
}

std::string createUniqueFolder(const std::string& parent, const std::string& leaf) {
  const fs::path base = pathFromUtf8(parent);
  std::error_code ignored;
  // create_directory makes the last level only, so the parent has to be there before the loop. An
  // empty parent means the current folder and needs nothing made.
  if (!base.empty()) fs::create_directories(base, ignored);
  for (long long n = 1;; ++n) {
    const fs::path candidate = base / pathFromUtf8(n == 1 ? leaf : leaf + "_" + std::to_string(n));
    std::error_code error;
    // One mkdir decides: whoever makes the folder owns the name, even against another process.
    if (fs::create_directory(candidate, error)) return utf8FromPath(candidate);
    // A folder that is already there gives false without an error, so both cases move on to the
    // next number. Other errors, such as a missing write permission, would fail for every number
    // alike and must leave the loop.
    if (!error || error == std::errc::file_exists) continue;
    return utf8FromPath(candidate);
  }
}

void createProjectFolders(const Project& project) {
  for (const std::string& folder : {project.folder, framesDir(project.folder), project.colmapDir(),
                                    datasetDir(project.folder), outputDir(project.folder)}) {
    std::error_code ignored;
    fs::create_directories(pathFromUtf8(folder), ignored);
  }
}

Project createProject(const std::vector<InputSource>& inputs, const std::string& destination,
                      const std::string& nameSource) {
  if (inputs.empty()) throw Error("A project needs at least one input");
  Project project;
  project.inputs = inputs;
  // The name source decides the place as well as the name when there is no destination:
  // "/media/trip.mp4" gives the project "trip" in "/media/trip_quillane", and a second one goes to
  // "/media/trip_quillane_2".
  const std::string source = nameSource.empty() ? inputs.front().path : nameSource;
  project.name = nameFromPath(source);
  project.createdAt = utcTimestamp();
  const std::string parent = destination.empty() ? parentOf(source) : destination;
  project.folder = createUniqueFolder(parent, project.name + "_quillane");

  SparseSettings& sparse = project.sparse;
  sparse.matcher = matcherForInputs(inputs, project.ingest);
  sparse.singleCamera = true;
  if (allOfKind(inputs, InputKind::Video360) || allOfKind(inputs, InputKind::Photos360))
    sparse.cameraModel = "PINHOLE";
  // One scan is enough to turn on depth guidance and one FJD capture file to set the fisheye
  // model, whereas the camera model tests before and after this loop need all inputs to be of one
  // kind.
  for (const InputSource& input : inputs) {
    if (input.kind != InputKind::Scan) continue;
    project.training.depthGuidance = true;
    if (FJDCapture::isCaptureFile(input.path)) sparse.cameraModel = "OPENCV_FISHEYE";
  }
  if (allOfKind(inputs, InputKind::DualFisheye)) sparse.cameraModel = "OPENCV_FISHEYE";

  // Needs project.folder, which createUniqueFolder has settled by now. The save comes after the
  // last change to the settings, so a new setting belongs above it.
  createProjectFolders(project);
  project.save();
  return project;
}

Project importDataset(const std::string& dataset, const std::string& destination,
                      std::vector<ImportNote>* notes) {
  // Looked up before anything is written, so choosing a wrong folder throws without leaving an
  // empty project behind.
  const std::string model = gs::colmap::findModel(dataset);
  if (model.empty())
    throw Error("No COLMAP model in " + dataset +
                ". Choose the folder holding images/ and sparse/0 (not sparse/0 itself).");
  Project project;
  project.name = nameFromPath(dataset);
  project.createdAt = utcTimestamp();
  project.externalDataset = dataset;

  const fs::path datasetFolder = withoutTrailingSeparator(pathFromUtf8(dataset));
  const std::string parent =
      destination.empty() ? utf8FromPath(datasetFolder.parent_path()) : destination;
  project.folder = createUniqueFolder(parent, project.name + "_quillane");

  std::vector<ImportNote> collected;
  std::error_code ignored;
  // Depth maps count only when depth_params.json lies beside the model. Without it the count stays
  // 0 even if depths/ holds pictures, and depth guidance is then not taken from the capture's
  // advice either.
  const bool hasDepthParams =
      fs::is_regular_file(pathFromUtf8(model) / "depth_params.json", ignored);
  const size_t depthMaps =
      hasDepthParams ? countPngFiles(utf8FromPath(datasetFolder / "depths")) : 0;
  const size_t normalMaps = countPngFiles(utf8FromPath(datasetFolder / "normals"));
  if (depthMaps > 0 || normalMaps > 0)
    collected.push_back({false, "Came with " + std::to_string(depthMaps) + " depth and " +
                                    std::to_string(normalMaps) +
                                    " normal maps \xE2\x80\x94 depth and normal guidance train "
                                    "from them rather than estimating their own."});

  if (const auto capture = NimbrelCapture::read(utf8FromPath(datasetFolder))) {
    const std::vector<std::string> suggestions =
        applyCaptureSuggestions(*capture, project.training, depthMaps > 0, normalMaps > 0);
    std::string text = "A Nimbrel capture, trained from the phone's camera poses.";
    if (!suggestions.empty()) text += " Its suggestions: " + join(suggestions, ", ") + ".";
    collected.push_back({false, text});
    if (const auto slip = capture->slipNote())
      collected.push_back({true, *slip + " Here, choose New from Media and pick the capture's "
                                         "images to solve the cameras with COLMAP."});
  }
  // Replaces the caller's list even when nothing was collected. If an Error is thrown for a
  // missing model, the list is left as it was.
  if (notes) *notes = collected;

  // Fewer folders than createProject makes: the project refers to its dataset through
  // externalDataset and starts with only its own folder and the output folder.
  fs::create_directories(pathFromUtf8(project.folder), ignored);
  fs::create_directories(pathFromUtf8(outputDir(project.folder)), ignored);
  project.save();
  return project;
}

std::vector<std::string> applyCaptureSuggestions(const NimbrelCapture::Info& capture,
                                                 TrainingSettings& training, bool hasDepthMaps,
                                                 bool hasNormalMaps) {
  // Iterations and technique are listed only when they differ from the current settings. An
  // advised focus region or depth guidance is listed each time it applies, and switching the focus
  // region off is not listed.
  std::vector<std::string> changes;
  if (!capture.recommendation) return changes;
  const NimbrelCapture::Recommendation& advice = *capture.recommendation;
  if (advice.iterations && *advice.iterations > 0) {
    // A capture file is outside input: its count is held to the longest run the settings offer.
    const int iterations = std::min(*advice.iterations, iterationChoices().back());
    // Compared after the cap: advice of 250000 becomes 100000, and is reported as "100,000
    // iterations" only if the setting was something else.
    if (iterations != training.iterations) {
      training.iterations = iterations;
      changes.push_back(groupDigits(iterations) + " iterations");
    }
  }
  if (advice.technique) {
    const auto technique = gs::parseTechnique(*advice.technique);
    if (technique && *technique != training.technique) {
      training.technique = *technique;
      changes.push_back(gs::techniqueName(*technique));
    }
  }
  if (advice.focus) {
    if (const auto size = gs::parseFocusSize(*advice.focus)) {
      training.focusRegion = true;
      training.focusSize = *size;
      changes.push_back("focus region (" + gs::focusSizeName(*size) + ")");
    } else if (*advice.focus == "off") {
      training.focusRegion = false;
    }
  }
  // Advice can turn depth guidance on but not off. Normal guidance follows from it, so normal maps
  // without advised depth guidance and depth maps change nothing.
  if (advice.depthGuidance && *advice.depthGuidance && hasDepthMaps) {
    training.depthGuidance = true;
    changes.push_back("depth guidance from the LiDAR");
    if (hasNormalMaps) {
      training.normalGuidance = true;
      changes.push_back("normal guidance");
    }
  }
  return changes;
}

std::size_t countPngFiles(const std::string& folder) {
  const fs::path path = pathFromUtf8(folder);
  std::error_code error;
  if (!fs::is_directory(path, error)) return 0;
  std::size_t count = 0;
  // Only a path that is no folder gives 0 here; a folder that exists but cannot be listed throws
  // from this iterator.
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    std::string extension = utf8FromPath(entry.path().extension());
    // The characters pass through unsigned char because std::tolower is undefined for the negative
    // values a plain char can hold in UTF-8 text.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".png") ++count;
  }
  return count;
}

const std::vector<int>& iterationChoices() {
  // Must stay ascending and non-empty: iterationsForViews returns the first count that is large
  // enough, and back() is used as the longest.
  static const std::vector<int> choices = {2000, 7000, 15000, 30000, 50000, 100000};
  return choices;
}

int iterationsForViews(std::uint64_t views, double timesEach) {
  for (int choice : iterationChoices()) {
    // With 400 views at 20 times each, 8000 are needed, so 7000 is passed over and 15000 returned.
    // For 6000 views the 120000 needed exceeds the list, and the result is 100000.
    if (static_cast<double>(choice) >= timesEach * static_cast<double>(views)) return choice;
  }
  return iterationChoices().back();
}

std::string trainingTimeHint(std::size_t views, int iterations) {
  const double v = static_cast<double>(std::max<std::size_t>(views, 1));
  const int suggested = iterationsForViews(views, 20.0);
  // The second test silences the hint where no longer run would be suggested: 10000 views at
  // 100000 iterations get only 10 passes each, but that is already the longest choice.
  if (iterations / v >= 15 || iterations >= suggested) return {};
  const double f = static_cast<double>(suggested) / std::max(iterations, 1);
  char cost[64];
  // f is above 1 here because iterations is below suggested. Going from 30000 to 50000 gives 1.67,
  // "about 67% longer"; 15000 to 30000 gives "about twice as long"; 7000 to 30000 gives 4.29,
  // "about 4 times as long".
  if (f < 1.75)
    std::snprintf(cost, sizeof cost, "about %.0f%% longer", (f - 1) * 100);
  else if (f < 2.5)
    std::snprintf(cost, sizeof cost, "about twice as long");
  else
    std::snprintf(cost, sizeof cost, "about %.0f times as long", f);
  char text[512];
  // The strings from groupDigits are temporaries that last until the end of this statement, so
  // their c_str() pointers must not be stored for later use.
  std::snprintf(text, sizeof text,
                "%zu views at %s iterations: each is trained about %.0f times. For a sharper "
                "scene, raise Iterations to %s \xE2\x80\x94 each trained about %.0f times, %s.",
                views, groupDigits(iterations).c_str(), iterations / v,
                groupDigits(suggested).c_str(), suggested / v, cost);
  return text;
}

}  // namespace vesk
