#pragma once

#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/gpu_profile.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"

#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace vesk::gs {

// One storage-buffer binding: a whole buffer by default, or a byte range of it.
struct ComputeBinding {
  const GpuBuffer* buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t range = VK_WHOLE_SIZE;  // all of the buffer from offset

  ComputeBinding() = default;
  // Implicit so that whole buffers can be listed bare: {keys, values}.
  ComputeBinding(const GpuBuffer& whole) : buffer(&whole) {}
  ComputeBinding(const GpuBuffer& part, std::uint64_t byteOffset, std::uint64_t byteRange)
      : buffer(&part), offset(byteOffset), range(byteRange) {}
};

// Group counts of a one-dimensional dispatch: x up to the device limit (at most 65535), the
// rest folded into y. Throws "dispatch too large for <name>" past the y limit.
struct DispatchShape {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
DispatchShape dispatchShape(std::uint64_t threads, std::uint32_t workgroupWidth,
                            std::uint32_t maxGroupsX, std::uint32_t maxGroupsY,
                            const std::string& kernelName);

// Records dispatches, copies and fills into one command buffer, with a barrier after each, and
// submits the batch at once. Belongs to one thread. Results are visible to the host after
// submitAndWait returns. A batch that overruns the wait limit is reported only once the device
// is idle again, so that the caller may free what the batch used; the recorder stays usable.
class ComputeRecorder {
 public:
  ComputeRecorder(const VulkanContext& context, KernelRegistry& registry);
  ~ComputeRecorder();
  ComputeRecorder(const ComputeRecorder&) = delete;
  ComputeRecorder& operator=(const ComputeRecorder&) = delete;

  // ceil(threads / workgroup width) groups, folded into x and y; 0 threads record nothing.
  void dispatch(const std::string& kernel, std::span<const ComputeBinding> bindings,
                const void* push, std::uint32_t pushBytes, std::uint64_t threads);
  void dispatch(const std::string& kernel, std::initializer_list<ComputeBinding> bindings,
                const void* push, std::uint32_t pushBytes, std::uint64_t threads) {
    dispatch(kernel, std::span<const ComputeBinding>(bindings.begin(), bindings.size()), push,
             pushBytes, threads);
  }
  void dispatchGroups(const std::string& kernel, std::span<const ComputeBinding> bindings,
                      const void* push, std::uint32_t pushBytes, std::uint32_t groupsX,
                      std::uint32_t groupsY, std::uint32_t groupsZ);
  void dispatchGroups(const std::string& kernel, std::initializer_list<ComputeBinding> bindings,
                      const void* push, std::uint32_t pushBytes, std::uint32_t groupsX,
                      std::uint32_t groupsY, std::uint32_t groupsZ) {
    dispatchGroups(kernel, std::span<const ComputeBinding>(bindings.begin(), bindings.size()),
                   push, pushBytes, groupsX, groupsY, groupsZ);
  }

  // Group counts x, y, z (three u32) read by the device from groups at offset when the dispatch
  // runs, as written by an earlier kernel of the batch; zero groups do nothing.
  void dispatchIndirect(const std::string& kernel, std::span<const ComputeBinding> bindings,
                        const void* push, std::uint32_t pushBytes, const GpuBuffer& groups,
                        std::uint64_t offset);
  void dispatchIndirect(const std::string& kernel, std::initializer_list<ComputeBinding> bindings,
                        const void* push, std::uint32_t pushBytes, const GpuBuffer& groups,
                        std::uint64_t offset) {
    dispatchIndirect(kernel, std::span<const ComputeBinding>(bindings.begin(), bindings.size()),
                     push, pushBytes, groups, offset);
  }

  void copy(const GpuBuffer& source, GpuBuffer& destination, std::uint64_t bytes,
            std::uint64_t sourceOffset = 0, std::uint64_t destinationOffset = 0);
  // bytes other than VK_WHOLE_SIZE are rounded up to whole words and cut at the buffer's end.
  void fill(GpuBuffer& buffer, std::uint32_t value, std::uint64_t bytes = VK_WHOLE_SIZE,
            std::uint64_t offset = 0);
  void barrier();

  // Submits what was recorded and waits at most 120 s; past that, waits for the device to be
  // idle and throws "GPU work did not finish within 120 s". Nothing recorded: returns at once.
  void submitAndWait();

  // Times every later command with GPU timestamps into profile (null stops it); takes effect from
  // the next batch. Returns false, timing nothing, where the compute queue has no timestamps.
  bool setProfile(GpuProfile* profile);

  bool recording() const { return recording_; }
  std::size_t descriptorPoolCount() const { return descriptorPools_.size(); }
  // Shortens the wait limit (tests of the time-out path).
  void setWaitLimit(std::chrono::nanoseconds limit) { waitLimit_ = limit; }

 private:
  void begin();
  // Checks the bindings and push constants, then binds the kernel with them.
  void bindKernel(const std::string& kernel, std::span<const ComputeBinding> bindings, const void* push,
                  std::uint32_t pushBytes);
  VkDescriptorSet allocateSet(VkDescriptorSetLayout layout);
  void mark(const std::string& label);
  void collectTimes();

  const VulkanContext& context_;
  KernelRegistry* registry_;
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> descriptorPools_;
  std::size_t poolIndex_ = 0;
  bool recording_ = false;
  std::chrono::nanoseconds waitLimit_ = std::chrono::seconds(120);
  // Profiling: one timestamp when the batch starts and one after each command.
  GpuProfile* profile_ = nullptr;
  VkQueryPool queryPool_ = VK_NULL_HANDLE;
  std::uint32_t queriesUsed_ = 0;
  std::vector<std::string> queryLabels_;
  double nsPerTick_ = 0.0;
  std::uint64_t tickMask_ = 0;
};

// Deleter for owners that keep a recorder in a unique pointer.
void deleteRecorder(ComputeRecorder* recorder);

}  // namespace vesk::gs
