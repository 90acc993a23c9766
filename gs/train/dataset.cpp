#include "gs/train/dataset.h"

#include "core/error.h"

namespace vesk::gs {

std::unique_ptr<Dataset> loadDataset(const std::string&, const DatasetOptions&,
                                     const std::function<void(std::int32_t, std::int32_t)>&,
                                     const std::atomic<bool>&) {
  throw Error("Loading training images is not available yet.");
}

}  // namespace vesk::gs
