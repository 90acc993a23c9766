// The engine's viewport images: one render a camera request, at most every 50 ms in training.
#include "pipeline/engine.h"

#include "core/log_store.h"
#include "core/text.h"
#include "gs/train/trainer.h"
#include "mesh/trainer_exports.h"
#include "pipeline/viewer_records.h"

#include <chrono>
#include <cstring>

namespace vesk {

namespace {

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kTrainingRenderGap = 50'000'000;  // ns between renders while training

}  // namespace

// The camera and the request number are read under one lock and belong together. Requests that
// arrive during the render stay open: if 7 was read and the count is 9 at the end, framesServed_
// becomes 7 and the next call draws again.
void Engine::renderViewport(bool immediate) {
  gs::ViewCamera camera;
  std::uint64_t request = 0;
  {
    std::lock_guard lock(mutex_);
    if (!cameraSet_ || frameRequests_ == framesServed_) return;
    camera = camera_;
    request = frameRequests_;
  }
  // Returns without marking the request as served, so it is only put off.
  if (!immediate && steadyNanoseconds() - lastRenderTime_ < kTrainingRenderGap) return;
  if (camera.width <= 0 || camera.height <= 0) return;

  try {
    const std::uint32_t* pixels = nullptr;
    // The order decides what covers what: a mesh hides points, points hide the trainer's view, and
    // that hides loaded splats.
    if (mesh_) {
      pixels = mesh_->render(camera);
    } else if (points_) {
      pixels = points_->render(camera, pointRadius_.load());
    } else if (trainerExports_) {
      pixels = trainerExports_->renderView(camera);
    } else if (splats_) {
      pixels = splats_->render(camera);
    }
    if (pixels) {
      const std::size_t n = static_cast<std::size_t>(camera.width) * static_cast<std::size_t>(camera.height);
      std::lock_guard lock(mutex_);
      latestFrame_.width = camera.width;
      latestFrame_.height = camera.height;
      latestFrame_.pixels.assign(pixels, pixels + n);
      latestFrame_.serial += 1;
    }
  } catch (const std::exception& error) {
    const TrainStatus::State state = status().state;
    // With a finished run's trainer still loaded, the saved scene is opened instead, and that job
    // releases the trainer. In other cases the viewer is switched off.
    if (trainer_ && !trainedScenePath_.empty() && !isRunActive(state) && !mesh_ && !points_) {
      if (log_) {
        log_->add(0, "Not enough GPU memory left beside the trainer to show the scene \xE2\x80\x94 opening " +
                         fileNameOf(trainedScenePath_) + " instead.");
      }
      showSplatFile(trainedScenePath_);
    } else {
      if (log_) log_->add(2, std::string("Viewport render failed, visualizer turned off: ") + error.what());
      viewerEnabled_.store(false);
    }
  }
  lastRenderTime_ = steadyNanoseconds();
  std::lock_guard lock(mutex_);
  // Also reached after a failed render, so the same request isn't tried over and over.
  framesServed_ = request;
}

}  // namespace vesk
