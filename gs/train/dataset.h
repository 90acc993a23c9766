#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk::gs {

struct DatasetOptions {
  std::int32_t trainingResolution = 1600;  // longest image edge, pixels; below 1 native
  bool holdOut = true;                     // hold views out for evaluation
  std::int32_t holdOutEvery = 8;
};

// The training views of one run: a COLMAP model's cameras and images on the GPU.
class Dataset {
 public:
  virtual ~Dataset() = default;
};

// Loads the model and the images of a dataset folder. progress gets (done, total) images; a set
// stop flag ends the load with "Cancelled".
std::unique_ptr<Dataset> loadDataset(const std::string& folder, const DatasetOptions& options,
                                     const std::function<void(std::int32_t, std::int32_t)>& progress,
                                     const std::atomic<bool>& stop);

}  // namespace vesk::gs
