#pragma once

#include "platform/error.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

// The interface's waits on the GPU. The interface shares the GPU's queue with training and the
// matcher, so a wait can run out while their work is ahead of it: that frame is skipped and the
// next one tries again. Only a lost device is the end.
namespace vesk::ui {

// A wait of the interface that ran out; the work is still pending.
class GpuWaitTimedOut : public Error {
 public:
  using Error::Error;
};

// The GPU device was lost: nothing it holds can be used again.
class DeviceLost : public Error {
 public:
  using Error::Error;
};

// How long the interface waits for the GPU, in nanoseconds (10 s).
std::uint64_t gpuWaitLimit();

// Waits for the fence within the limit. Runs out: GpuWaitTimedOut "The GPU did not finish
// <what> within 10 s."; a lost device: DeviceLost; any other failure as gs::checkVk.
// While the file named by VESK_TEST_GPU_STALL_FILE exists, a wait that finished is reported as
// run out (for tests of a GPU that falls behind).
void waitForFence(VkDevice device, VkFence fence, const std::string& what);

// gs::checkVk, but a lost device throws DeviceLost.
void checkGpu(VkResult result, const std::string& call);

}  // namespace vesk::ui
