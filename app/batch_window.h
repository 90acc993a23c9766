#pragma once

#include "pipeline/batch_queue.h"

#include <string>

// What the batch editor decides from an item alone.
namespace vesk {

// The flags the settings panels get for an item, all from its first source.
struct BatchPanelFlags {
  bool footage = false;  // not an image folder
  bool sphere = false;   // 360 footage or photos, or a scan that is not a scanner capture
  bool fisheye = false;  // dual-fisheye footage or a scanner capture
  bool scan = false;
  bool video = false;  // footage whose first input is a video
  bool operator==(const BatchPanelFlags&) const = default;
};
BatchPanelFlags batchPanelFlags(const BatchQueue::Item& item);

// "Saving to " + the folder's own name, or "Choose Destination..." without one.
std::string batchDestinationLabel(const std::string& folder);

// The state an item's row shows. An item the batch thread took but did not build because the
// batch was stopped keeps the running state in the queue; it is waiting, as batch.json says.
BatchItemState shownBatchState(const BatchQueue::Item& item, bool beingBuilt);

// The second line of an item's row: what it is while waiting, the pipeline's stage while it
// builds, its note once done or failed.
std::string batchRowDetail(const BatchQueue::Item& item, BatchItemState shown,
                           const std::string& stageName, bool stageActive);

}  // namespace vesk
