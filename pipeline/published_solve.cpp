/*
 * Shares the running solve's model with readers on other threads. Publishing swaps in a copy and
 * raises a serial; a reader passes the serial it last saw and gets the model only when it differs.
 */
#include "pipeline/pipeline.h"

#include "files/colmap_model.h"

namespace vesk {

void Pipeline::publishReconstruction(const gs::colmap::Reconstruction& model) {
  // Copied outside the lock; only the swap and the serial change under it.
  auto copy = std::make_shared<const gs::colmap::Reconstruction>(model);
  std::lock_guard lock(mutex_);
  solve_ = std::move(copy);
  ++solveSerial_;
}

void Pipeline::clearPublishedReconstruction() {
  // Declared before the lock, so it is destroyed after it: the old model is freed with the mutex
  // released.
  std::shared_ptr<const gs::colmap::Reconstruction> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(solve_);
}

bool Pipeline::latestReconstruction(std::uint64_t& seen, gs::colmap::Reconstruction& out) const {
  std::lock_guard lock(mutex_);
  if (!solve_ || solveSerial_ == seen) return false;
  seen = solveSerial_;
  if (&out != solve_.get()) {
    out.cameras = solve_->cameras;
    out.images = solve_->images;
    out.points = solve_->points;
  }
  return true;
}

}  // namespace vesk
