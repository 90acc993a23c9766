#include "pipeline/engine.h"

#include "core/error.h"
#include "core/log_store.h"
#include "gs/train/dataset.h"

#include <string>

namespace vesk {

void Engine::runTraining(TrainJob job) {
  dataset_.reset();
  try {
    const gs::DatasetOptions datasetOptions{job.trainingResolution, job.holdOut,
                                            job.holdOutEvery};
    dataset_ = gs::loadDataset(
        job.datasetFolder, datasetOptions,
        [this](std::int32_t done, std::int32_t total) {
          updateStatus([&](TrainStatus& status) {
            status.text = "Loading images " + std::to_string(done) + "/" + std::to_string(total);
          });
        },
        stopRequest_);
    throw Error("Training is not available yet.");
  } catch (const std::exception& error) {
    const std::string text = error.what();
    const bool stopped = stopRequest_.load() && text == "Cancelled";
    if (log_) {
      if (stopped) {
        log_->add(2, "Stopped while the dataset was loading \xE2\x80\x94 nothing was trained.");
      } else {
        log_->add(3, "Training failed: " + text);
      }
    }
    dataset_.reset();
    updateStatus([&](TrainStatus& status) {
      if (stopped) {
        status.state = TrainStatus::State::Stopped;
        status.text = "Stopped while loading";
        status.scenePath.clear();
      } else {
        status.state = TrainStatus::State::Failed;
        status.text = text;
      }
    });
  }
}

}  // namespace vesk
