/*
 * Decides whether a training run can use depth and normal maps, has missing ones estimated and
 * loads the maps into the dataset. The entry function builds a short-lived object whose run()
 * works out the paths, checks what is on disk, calls the estimator through the supplied services
 * and then loads each kind of map. The guidance switches in the job carry the outcome: they start
 * as requests and stay on only where at least one map was loaded. Since one estimation yields both
 * kinds, a run that lacks only normals sends the new depths to a scratch folder and restores the
 * parameters file.
 */
#include "pipeline/guidance_maps.h"

#include "core/app_folders.h"
#include "platform/error.h"
#include "core/file_replace.h"
#include "core/text.h"
#include "files/image_io.h"
#include "gs/train/dataset.h"
#include "pipeline/progress_estimate.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <system_error>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kPointBudget = 300000;
constexpr int kMapSide = 640;  // pixels on the long side of a loaded map

std::string joined(const std::string& folder, const char* name) {
  return utf8FromPath(pathFromUtf8(folder) / name);
}

// The error_code overload makes a path that cannot be examined count as no regular file instead of
// throwing.
bool isRegularFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(pathFromUtf8(path), error);
}

class Guidance {
 public:
  // Only references are kept, so the job, the dataset and the services must outlive this object.
  Guidance(TrainJob& job, gs::Dataset& dataset, const GuidanceServices& services)
      : job_(job), dataset_(dataset), services_(services) {}

  void run();

 private:
  void say(std::int32_t level, const std::string& text) const {
    if (services_.log) services_.log(level, text);
  }
  void status(const std::function<void(TrainStatus&)>& updater) const {
    if (services_.updateStatus) services_.updateStatus(updater);
  }
  bool estimate(bool depthMissing, bool depthHasMaps);
  std::map<std::string, gs::DepthParameters> readDepthParameters() const;
  fs::path makeScratchFolder() const;
  void restore(const std::vector<std::uint8_t>& saved) const;

  TrainJob& job_;
  gs::Dataset& dataset_;
  const GuidanceServices& services_;
  std::string depthFolder_;
  std::string normalFolder_;
  std::string parametersPath_;
};

void Guidance::run() {
  gs::TrainerOptions& options = job_.options;
  depthFolder_ = joined(job_.datasetFolder, "depths");
  normalFolder_ = joined(job_.datasetFolder, "normals");
  parametersPath_ = joined(dataset_.modelDir, "depth_params.json");

  const bool depthHasMaps = folderHasMaps(depthFolder_);
  // Depth maps are usable only with their parameters file, so a folder full of PNG files without
  // depth_params.json still counts as missing.
  const bool depthMissing =
      options.depthGuidance && !(depthHasMaps && isRegularFile(parametersPath_));
  const bool normalsMissing = options.normalGuidance && !folderHasMaps(normalFolder_);
  // A failed estimate() has already cleared both switches, so returning here leaves even maps that
  // were on disk unloaded.
  if ((depthMissing || normalsMissing) && !estimate(depthMissing, depthHasMaps)) return;

  const std::string trainingViews = std::to_string(dataset_.training.size());
  if (options.depthGuidance) {
    std::map<std::string, gs::DepthParameters> parameters;
    if (isRegularFile(parametersPath_)) parameters = readDepthParameters();
    // Without parameters the loader is not called and the count is zero, which turns the switch
    // off with the same message as unreadable maps.
    const int n =
        parameters.empty() ? 0 : dataset_.loadDepthMaps(depthFolder_, parameters, kMapSide);
    options.depthGuidance = n > 0;
    if (n < 1)
      say(2, "Depth guidance is off: no depth maps could be read (dataset/depths and "
             "depth_params.json).");
    else
      say(0, "Depth guidance: " + std::to_string(n) + " of " + trainingViews +
                 " training views have a depth map");
  }
  if (options.normalGuidance) {
    const int n = dataset_.loadNormalMaps(normalFolder_, kMapSide);
    options.normalGuidance = n > 0;
    if (n < 1)
      say(2, "Normal guidance is off: no normal maps could be read (dataset/normals).");
    else
      say(0, "Normal guidance: " + std::to_string(n) + " of " + trainingViews +
                 " training views have a normal map");
  }
}

// Estimates the missing maps; false when the estimation failed or was cancelled, which switches
// both guidances off.
bool Guidance::estimate(bool depthMissing, bool depthHasMaps) {
  say(0, "Estimating depth and normal maps for the dataset");
  // Normals for a dataset that has its depths: the estimation's depths go to a scratch folder
  // and are thrown away, and the depth parameters it rewrites are put back.
  const bool keep = !depthMissing && depthHasMaps;
  // The bytes must be read before the estimator runs, because it rewrites this file. If depth
  // guidance was asked for and its maps or parameters are missing, keep is false and the new
  // parameters stay.
  std::vector<std::uint8_t> saved;
  if (keep) saved = gs::readFileBytes(parametersPath_);
  fs::path scratch;
  ProgressEstimate progressEstimate;
  bool estimated = false;
  try {
    // Made inside the try, so that a scratch folder that cannot be created ends like a failed
    // estimation: a log line and both switches off.
    if (keep) scratch = makeScratchFolder();
    const depth::DepthOutputPaths paths{dataset_.modelDir, dataset_.imagesDir,
                                        keep ? utf8FromPath(scratch) : depthFolder_,
                                        normalFolder_};
    // The callbacks refer to locals of this function, so the estimator must be done with them when
    // it returns.
    services_.estimate(
        paths, false,
        [&](const std::string& text, double fraction) {
          const std::optional<double> left =
              progressEstimate.update(text, fraction, ProgressEstimate::Clock::now());
          status([&](TrainStatus& s) {
            s.text = text;
            s.guidanceProgress = fraction;
            // -1 stands for no estimate, which is what update() gives early in a step and near its
            // end.
            s.guidanceSecondsLeft = left ? *left : -1.0;
          });
        },
        [this] { return services_.stopRequested && services_.stopRequested(); }, kPointBudget,
        std::nullopt, [this](const std::string& text) { say(0, text); }, {});
    status([](TrainStatus& s) {
      s.text = "Loading depth and normal maps";
      s.guidanceProgress = -1.0;
      s.guidanceSecondsLeft = -1.0;
    });
    // Reached only when the estimator returned without throwing. A cancellation is caught without
    // a log line, while other exceptions are logged with their text.
    estimated = true;
  } catch (const depth::Cancelled&) {
  } catch (const std::exception& error) {
    say(2, std::string("Depth and normal guidance are off: ") + error.what());
  }
  // An exception skips the status reset above, so the progress fields are cleared here; otherwise
  // the last fraction would stay in the status.
  if (!estimated) {
    status([](TrainStatus& s) {
      s.guidanceProgress = -1.0;
      s.guidanceSecondsLeft = -1.0;
    });
    job_.options.depthGuidance = false;
    job_.options.normalGuidance = false;
  }
  if (keep) {
    if (!scratch.empty()) {
      // Tries again, up to ten times, only while the folder is reported as not empty or access is
      // denied. Success or a different error ends the loop at once, and a removal that still fails
      // does not change the result.
      for (int attempt = 0; attempt < 10; ++attempt) {
        std::error_code error;
        fs::remove_all(scratch, error);
        if (error != std::errc::directory_not_empty && error != std::errc::permission_denied)
          break;
      }
    }
    // Also runs after a failure or a cancellation, since the estimator may have rewritten the file
    // before it stopped. Empty bytes leave nothing to put back.
    if (!saved.empty()) restore(saved);
  }
  return estimated;
}

std::map<std::string, gs::DepthParameters> Guidance::readDepthParameters() const {
  std::map<std::string, gs::DepthParameters> parameters;
  try {
    std::ifstream in(pathFromUtf8(parametersPath_), std::ios::binary);
    if (!in) throw Error("the file could not be opened");
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(in);
    if (!json.is_object()) throw Error("it does not hold a JSON object");
    // In the file's order, so that a damaged member keeps those before it.
    for (auto member = json.begin(); member != json.end(); ++member) {
      if (!member->is_object()) throw Error("the entry of " + member.key() + " is not an object");
      gs::DepthParameters values;
      // An absent key gives 0, while a value of the wrong type throws and ends the read at this
      // entry. With entries a, b and c of which b is damaged, only a is returned.
      values.scale = member->value("scale", 0.0f);
      values.offset = member->value("offset", 0.0f);
      parameters[member.key()] = values;
    }
  } catch (const std::exception& error) {
    say(2, std::string("Could not read depth_params.json: ") + error.what());
  }
  return parameters;
}

// A folder of this run's own in this user's temporary folder: runs never share one.
fs::path Guidance::makeScratchFolder() const {
  const std::string parent =
      services_.temporaryFolder.empty() ? temporaryDir() : services_.temporaryFolder;
  const fs::path base = pathFromUtf8(parent);
  std::random_device entropy;
  std::error_code error;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path folder = base / ("vesk_depth_scratch-" + std::to_string(entropy()));
    // The result is false without an error when the name is already taken, and then another random
    // number is tried. A real error ends the loop and its message goes into the exception.
    if (fs::create_directory(folder, error)) return folder;
    if (error) break;
  }
  throw Error("Could not make a scratch folder for the depth maps in " + parent +
              (error ? " (" + error.message() + ")." : "."));
}

// Puts the depth parameters back through a file beside them and a rename.
void Guidance::restore(const std::vector<std::uint8_t>& saved) const {
  try {
    // The view covers the vector's bytes without copying them and carries their length, so zero
    // bytes do not cut it short.
    replaceFile(parametersPath_, std::string_view(reinterpret_cast<const char*>(saved.data()), saved.size()),
                {.suffix = ".restore", .keepUnrenamed = false});
  } catch (const Error&) {
    say(2, "Could not put back " + parametersPath_ +
               " after estimating normal maps; its depth scales may no longer fit dataset/depths.");
  }
}

}  // namespace

bool folderHasMaps(const std::string& folder) {
  std::error_code error;
  const fs::path root = pathFromUtf8(folder);
  if (!fs::is_directory(root, error)) return false;
  // The walk includes subfolders, passes over those it may not read and stops at the first match.
  // An iterator error ends it with false.
  for (fs::recursive_directory_iterator entry(root, fs::directory_options::skip_permission_denied,
                                              error),
       end;
       !error && entry != end; entry.increment(error)) {
    // The comparison is case-sensitive: a.png counts, but a.PNG does not, and neither does a
    // directory named a.png.
    if (entry->path().extension() == ".png" && entry->is_regular_file(error)) return true;
  }
  return false;
}

void loadGuidanceMaps(TrainJob& job, gs::Dataset& dataset, const GuidanceServices& services) {
  Guidance(job, dataset, services).run();
}

}  // namespace vesk
