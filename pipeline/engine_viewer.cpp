// The engine's viewer jobs: what each show call posts and how the shown scene changes.
#include "pipeline/engine.h"

#include "core/log_store.h"
#include "core/text.h"
#include "files/look_files.h"
#include "files/splat_file.h"
#include "gs/gpu/transfer.h"
#include "gs/train/checkpoint.h"
#include "gs/train/dataset.h"
#include "gs/train/trainer.h"
#include "gs/train/upkeep.h"
#include "mesh/mesh_file.h"
#include "mesh/trainer_exports.h"
#include "pipeline/viewer_records.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vesk {

namespace {

// A PLY's sky is taken only when it holds exactly this many floats, and the GPU buffer for it is
// sized from the same number.
constexpr std::size_t kSkyFloats = 48;

// The time is kept as raw clock ticks, good only for comparing with another value from this
// function. The jobs use it to tell whether a file was rewritten since it was shown or stashed. A
// file whose time can't be read gives nullopt, which none of those comparisons accepts as a match.
std::optional<std::int64_t> fileTime(const std::string& path) {
  std::error_code failure;
  const auto time = std::filesystem::last_write_time(pathFromUtf8(path), failure);
  if (failure) return std::nullopt;
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

// Lowers ASCII letters only, so the other bytes of a UTF-8 extension pass through unchanged. The
// dot stays: "a.VESK" gives ".vesk", and a name without an extension gives an empty string.
std::string lowerExtension(const std::string& path) {
  std::string extension = utf8FromPath(pathFromUtf8(path).extension());
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

}  // namespace

bool Engine::runActive() const {
  std::lock_guard lock(mutex_);
  return isRunActive(status_.state);
}

// Takes mutex_ itself, so the jobs call it with no lock held. Raising frameRequests_ is what gets
// the new scene drawn: without it renderViewport would see no open request and return.
void Engine::setSummary(ViewKind kind, std::uint64_t count, const std::string& text) {
  std::lock_guard lock(mutex_);
  viewInfo_.kind = kind;
  viewInfo_.count = count;
  viewInfo_.text = text;
  viewInfo_.serial += 1;
  frameRequests_ += 1;
}

// After this neither renderView nor a download of the live splats is possible, so a job that still
// needs something from the trainer must fetch it first, as showSparseJob does.
void Engine::releaseTrainer() {
  trainerExports_.reset();
  trainer_.reset();
  dataset_.reset();
}

void Engine::releaseViewerScene() {
  mesh_.reset();
  points_.reset();
  releaseTrainer();
  splats_.reset();
  stashedSplats_.reset();
}

// The raised counter makes file loads still in the queue stale. fetch_add returns the old value,
// hence the + 1: with the counter at 4 this job gets generation 5, and if a later show call moves
// it to 6, job 5 gives up when its turn comes. loading_ is set before posting so that the job's
// own clearing of it comes last.
void Engine::showSplatFile(const std::string& path) {
  const std::uint64_t generation = sceneGeneration_.fetch_add(1) + 1;
  loading_.store(true);
  post([this, path, generation] { showSplatJob(path, generation); });
}

void Engine::showSparseModel(const std::string& folder) {
  // No file load is wanted any more. A splat load made stale by this leaves loading_ alone, so the
  // flag is cleared here.
  sceneGeneration_.fetch_add(1);
  loading_.store(false);
  post([this, folder] {
    if (runActive()) return;
    const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(folder, true);
    double mean[3] = {0, 0, 0};
    for (const gs::colmap::Image& image : model.images) {
      const std::array<float, 3> c = image.centre();
      for (int a = 0; a < 3; ++a) mean[a] += c[a];
    }
    double radius = 0.0;
    if (!model.images.empty()) {
      for (double& m : mean) m /= static_cast<double>(model.images.size());
      for (const gs::colmap::Image& image : model.images) {
        const std::array<float, 3> c = image.centre();
        radius = std::max(radius, std::hypot(c[0] - mean[0], c[1] - mean[1], c[2] - mean[2]));
      }
    }
    if (!(radius > 0.0)) radius = 1.0;
    showSparse(model.points, static_cast<float>(radius));
  });
}

void Engine::showSparse(const gs::colmap::Points& points, float) {
  sceneGeneration_.fetch_add(1);
  loading_.store(false);
  // The job runs later, when the caller's points may be gone, so it gets its own copy. The shared
  // pointer keeps copies of the lambda cheap.
  auto shared = std::make_shared<const gs::colmap::Points>(points);
  post([this, shared] { showSparseJob(shared); });
}

void Engine::showMeshFile(const std::string& path) {
  const std::uint64_t generation = sceneGeneration_.fetch_add(1) + 1;
  loading_.store(true);
  post([this, path, generation] { showMeshJob(path, generation); });
}

void Engine::clearScene() {
  sceneGeneration_.fetch_add(1);
  loading_.store(false);
  post([this] { clearSceneJob(); });
}

void Engine::setViewLook(const gs::SceneLook& look) {
  post([this, look] { setViewLookJob(look); });
}

// The camera is written directly under the lock instead of being posted, so several moves between
// two renders cost one render, with the newest camera. Nothing is drawn until the first call has
// set cameraSet_.
void Engine::setViewCamera(const gs::ViewCamera& camera) {
  {
    std::lock_guard lock(mutex_);
    camera_ = camera;
    cameraSet_ = true;
    frameRequests_ += 1;
  }
  wake_.notify_all();
}

void Engine::setPointSize(float size) {
  // The size is a diameter and the stored value a radius of at least 0.75: size 4 gives 2, while
  // size 1 gives 0.5 and is raised to 0.75. A change smaller than 1e-4 asks for no new frame.
  const float radius = std::max(0.5f * size, 0.75f);
  const float old = pointRadius_.exchange(radius);
  if (std::fabs(radius - old) >= 1e-4f) {
    std::lock_guard lock(mutex_);
    frameRequests_ += 1;
  }
}

// Leaves the caller's frame untouched and returns false unless there is a newer one than
// haveSerial. A cleared scene counts as newer, so true can come with a 0 by 0 frame without
// pixels.
bool Engine::latestFrame(ViewerFrame& frame, std::uint64_t haveSerial) const {
  std::lock_guard lock(mutex_);
  if (latestFrame_.serial <= haveSerial) return false;
  frame.width = latestFrame_.width;
  frame.height = latestFrame_.height;
  frame.pixels.assign(latestFrame_.pixels.begin(), latestFrame_.pixels.end());
  frame.serial = latestFrame_.serial;
  return true;
}

ViewInfo Engine::viewInfo() const {
  std::lock_guard lock(mutex_);
  return viewInfo_;
}

// Tries the cheapest way first: the file already shown, then the stashed splats, then a read from
// disk. The mesh is dropped at once because renderViewport would draw it over whatever this job
// brings.
void Engine::showSplatJob(const std::string& path, std::uint64_t generation) {
  mesh_.reset();
  if (sceneGeneration_.load() != generation) return;
  // Clears loading_ on each way out from here, exceptions included, but only while this is still
  // the latest request. Otherwise the flag belongs to the newer one.
  struct LoadingEnds {
    Engine& engine;
    std::uint64_t generation;
    ~LoadingEnds() {
      if (engine.sceneGeneration_.load() == generation) engine.loading_.store(false);
    }
  } loadingEnds{*this, generation};
  if (runActive()) return;

  // Taken before the file is read: if it is rewritten meanwhile, the older time is remembered and
  // the next show call loads it again.
  const std::optional<std::int64_t> time = fileTime(path);
  {
    bool same = false;
    {
      std::lock_guard lock(mutex_);
      same = splats_ && viewInfo_.kind == ViewKind::Splats && viewInfo_.text == path;
    }
    // The same path alone isn't enough, since a file may have been overwritten in place.
    if (same && time && *time == shownFileTime_) return;
  }
  // showSparseJob set these splats aside, so coming back from the sparse cloud needs no read and
  // no upload. Their look is current because setViewLookJob updates the stash as well.
  if (stashedSplats_ && stashPath_ == path && time && *time == stashFileTime_) {
    releaseTrainer();
    points_.reset();
    splats_ = std::move(stashedSplats_);
    shownFileTime_ = *time;
    setSummary(ViewKind::Splats, stashCount_, path);
    return;
  }
  stashedSplats_.reset();

  const std::string extension = lowerExtension(path);
  const bool checkpoint = extension == ".vesk";
  gs::SplatParams params;
  // A PLY counts as splats unless its header was read and says otherwise; a header that fails to
  // read, by return value or by exception, leaves this true.
  bool isSplat = true;
  if (checkpoint) {
    gs::SplatMoments moments;
    gs::CheckpointExtension ext;
    gs::CheckpointExtras extras;
    gs::readCheckpoint(path, params, moments, ext, extras);
  } else {
    params = gs::readSplatPly(path);
    std::uint64_t count = 0;
    try {
      if (!gs::readPlyHeader(path, count, isSplat)) isSplat = true;
    } catch (const std::exception&) {
      isSplat = true;
    }
  }
  // Comes after the read, so a file that throws leaves the trainer and its picture in place, and
  // before the upload, so the two don't need memory together.
  releaseTrainer();

  const std::uint64_t n = static_cast<std::uint64_t>(params.count);
  // An empty file goes this way whatever its header says, so the points branch has at least one
  // point.
  if (isSplat || n == 0) {
    points_.reset();
    std::unique_ptr<ViewerSplats> record = ViewerSplats::upload(context_, *kernels_, params);
    record->fileLook = checkpoint ? gs::SceneLook{} : gs::readPlyLook(path);
    if (!checkpoint) {
      const std::optional<std::vector<float>> sky = gs::plyComment(path);
      if (sky && sky->size() == kSkyFloats) {
        record->sky = gs::GpuBuffer(context_, kSkyFloats * sizeof(float), gs::BufferKind::Device, "sky");
        gs::Transfer transfer(context_);
        transfer.upload(record->sky, sky->data(), kSkyFloats * sizeof(float));
      }
    }
    // Combines the inverse of the file's own look with the chosen one. fileLook is kept in the
    // record so that a later change starts from it again and looks don't pile up.
    record->viewLook = gs::SceneLook::compose(gs::SceneLook::inverse(record->fileLook), viewLook_);
    splats_ = std::move(record);
    shownFileTime_ = time.value_or(0);
    if (log_) log_->add(0, "Loaded " + std::to_string(n) + " splats from " + path);
  } else {
    std::vector<std::uint8_t> colours(3 * n);
    const std::vector<float>& dc = params.shDc();
    // The double bound guards against a colour array shorter than three values a point; bytes
    // without a source stay 0.
    for (std::size_t i = 0; i < colours.size() && i < dc.size(); ++i) colours[i] = pointColourFromDc(dc[i]);
    splats_.reset();
    points_ = ViewerPoints::upload(context_, *kernels_, params.means(), colours);
    shownFileTime_ = time.value_or(0);
    if (log_) log_->add(0, "Loaded " + std::to_string(n) + " points from " + path);
  }
  // Plain points are also reported as Splats. As splats_ is null for them, the test for an already
  // shown file fails and they are read again each time.
  setSummary(ViewKind::Splats, n, path);
}

// Sets the present splats aside before showing the cloud, so that showSplatJob can bring them
// back. When a cloud is already shown neither branch applies, and an earlier stash survives.
void Engine::showSparseJob(const std::shared_ptr<const gs::colmap::Points>& points) {
  if (runActive()) return;
  mesh_.reset();
  ViewInfo shown = viewInfo();
  if (splats_ && shown.kind == ViewKind::Splats) {
    stashedSplats_ = std::move(splats_);
    stashPath_ = shown.text;
    stashCount_ = shown.count;
    // After a finished run the scene may exist only inside the trainer. It is stashed under the
    // path of its saved file, which must exist because the stash is matched by path and time.
    stashFileTime_ = shownFileTime_;
  } else if (trainer_ && !trainedScenePath_.empty() && fileTime(trainedScenePath_)) {
    const gs::SplatParams splats =
        gs::downloadLiveSplats(trainer_->transfer(), trainer_->model(), trainer_->options().shDegree);
    // The order matters: the splats are downloaded while the trainer lives, and uploaded again
    // only once its memory is free.
    releaseTrainer();
    std::unique_ptr<ViewerSplats> record = ViewerSplats::upload(context_, *kernels_, splats);
    record->viewLook = viewLook_;
    stashedSplats_ = std::move(record);
    stashPath_ = trainedScenePath_;
    stashCount_ = static_cast<std::uint64_t>(splats.count);
    // Should the file vanish after the test above, this extreme value keeps the stash from
    // matching an ordinary file time.
    stashFileTime_ = fileTime(trainedScenePath_).value_or(std::numeric_limits<std::int64_t>::min());
  }
  releaseTrainer();
  splats_.reset();
  points_ = ViewerPoints::upload(context_, *kernels_, points->positions, points->colours);
  setSummary(ViewKind::Sparse, points_->count, "sparse point cloud");
}

// Splats, points and trainer stay loaded under the mesh, which is simply drawn first. A failed
// read or upload is logged here and leaves the previous mesh_ and summary as they were.
void Engine::showMeshJob(const std::string& path, std::uint64_t generation) {
  if (!runActive() && sceneGeneration_.load() == generation) {
    try {
      mesh_ = ViewerMesh::upload(context_, *kernels_, readMeshFile(path));
      const std::uint64_t triangles = mesh_->triangles;
      if (log_) {
        log_->add(0, "Showing " + fileNameOf(path) + ": " + std::to_string(triangles) + " triangles" +
                         (mesh_->textured ? ", textured" : ""));
      }
      setSummary(ViewKind::Mesh, triangles, path);
    } catch (const std::exception& error) {
      if (log_) log_->add(3, std::string("Could not show the mesh: ") + error.what());
    }
  }
  loading_.store(false);
}

void Engine::clearSceneJob() {
  if (runActive()) return;
  releaseViewerScene();
  trainedScenePath_.clear();
  std::lock_guard lock(mutex_);
  viewInfo_.kind = ViewKind::None;
  viewInfo_.count = 0;
  viewInfo_.text.clear();
  viewInfo_.serial += 1;
  frameRequests_ += 1;
  status_ = TrainStatus{};
  latestFrame_.width = 0;
  latestFrame_.height = 0;
  latestFrame_.pixels.clear();
  // Raised, not reset to 0, so that latestFrame hands the emptied frame to callers that still hold
  // the last picture.
  latestFrame_.serial += 1;
}

// Each record is worked out anew from its fileLook. The stashed one is included, so it can return
// later without further work.
void Engine::setViewLookJob(const gs::SceneLook& look) {
  viewLook_ = look;
  if (trainer_) trainer_->look = look;
  for (ViewerSplats* record : {splats_.get(), stashedSplats_.get()}) {
    if (record) record->viewLook = gs::SceneLook::compose(gs::SceneLook::inverse(record->fileLook), look);
  }
  std::lock_guard lock(mutex_);
  frameRequests_ += 1;
}

}  // namespace vesk
