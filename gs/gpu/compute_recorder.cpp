/*
 * Records compute dispatches, buffer copies and fills into one command buffer and runs them as a
 * batch. The first command opens the batch through begin, and each command ends with a barrier so
 * that the next one sees its writes. submitAndWait closes the batch, blocks until the GPU is done,
 * and then recycles the descriptor sets. Buffers and kernels used in a batch must therefore live
 * until submitAndWait returns. With a profile set, a timestamp after each command gives its time.
 */
#include "gs/gpu/compute_recorder.h"

#include "platform/error.h"
#include "gs/gpu/command_objects.h"

#include <algorithm>
#include <stdexcept>

namespace vesk::gs {
namespace {

// With 8192 descriptors for 512 sets, a pool serves 16 buffers per set on average. Kernels that
// bind more run it out of descriptors before sets.
constexpr std::uint32_t kSetsPerPool = 512;
constexpr std::uint32_t kDescriptorsPerPool = 8192;
// Vulkan guarantees at least 128 bytes of push constants on every device.
constexpr std::uint32_t kMaxPushBytes = 128;
constexpr std::uint32_t kMaxQueries = 8192;  // commands past this in one batch go untimed

// A global memory barrier covers all buffers, so callers need not list which ones a command
// touched.
void globalBarrier(VkCommandBuffer cmd, VkPipelineStageFlags srcStages, VkAccessFlags srcAccess,
                   VkPipelineStageFlags dstStages, VkAccessFlags dstAccess) {
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = srcAccess;
  barrier.dstAccessMask = dstAccess;
  vkCmdPipelineBarrier(cmd, srcStages, dstStages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

constexpr VkPipelineStageFlags kWorkStages =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
// Destinations also cover the group counts of an indirect dispatch, which a kernel may write.
constexpr VkPipelineStageFlags kWorkDestinations = kWorkStages | VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT;
constexpr VkAccessFlags kWorkWrites = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
constexpr VkAccessFlags kWorkAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                                      VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                                      VK_ACCESS_INDIRECT_COMMAND_READ_BIT;

// Rounds down: 1572864 bytes, one and a half megabytes, is written as 1.
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / 1048576); }

}  // namespace

// Splits a thread count into a grid of workgroups, filling X first and spilling into Y. For
// 10,000,000 threads at width 64, 156250 groups are needed; with X capped at 65535, Y becomes 3
// and 196605 groups run. The grid may thus exceed the request, so a kernel must itself ignore
// indexes past its thread count.
DispatchShape dispatchShape(std::uint64_t threads, std::uint32_t workgroupWidth,
                            std::uint32_t maxGroupsX, std::uint32_t maxGroupsY,
                            const std::string& kernelName) {
  if (threads == 0) return {};
  const std::uint64_t width = std::max<std::uint32_t>(workgroupWidth, 1);
  const std::uint64_t groups = (threads + width - 1) / width;
  // X is capped at 65535 even where the device allows more, and kept at 1 or above so that the
  // division below has a nonzero divisor.
  const std::uint64_t limitX = std::max<std::uint32_t>(std::min<std::uint32_t>(maxGroupsX, 65535), 1);
  const std::uint64_t x = std::min(groups, limitX);
  const std::uint64_t y = (groups + x - 1) / x;
  if (y > maxGroupsY) throw Error("dispatch too large for " + kernelName);
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

ComputeRecorder::ComputeRecorder(const VulkanContext& context, KernelRegistry& registry)
    : context_(context), registry_(&registry) {
  createCommandObjects(context, commandPool_, commandBuffer_, fence_);
}

// Does not wait for the GPU, so no batch may still be running here. An open recording is ended and
// dropped without being submitted. Destroying the command pool frees its command buffer.
ComputeRecorder::~ComputeRecorder() {
  const VkDevice device = context_.device();
  if (recording_) vkEndCommandBuffer(commandBuffer_);
  for (VkDescriptorPool pool : descriptorPools_) vkDestroyDescriptorPool(device, pool, nullptr);
  if (queryPool_ != VK_NULL_HANDLE) vkDestroyQueryPool(device, queryPool_, nullptr);
  vkDestroyFence(device, fence_, nullptr);
  vkDestroyCommandPool(device, commandPool_, nullptr);
}

void deleteRecorder(ComputeRecorder* recorder) { delete recorder; }

// Does nothing while a batch is open, so every recording method can call it first.
void ComputeRecorder::begin() {
  if (recording_) return;
  checkVk(vkResetCommandBuffer(commandBuffer_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  checkVk(vkBeginCommandBuffer(commandBuffer_, &info), "vkBeginCommandBuffer");
  // Makes uploads and writes through mapped memory visible to the batch.
  globalBarrier(commandBuffer_, VK_PIPELINE_STAGE_HOST_BIT | kWorkStages,
                VK_ACCESS_HOST_WRITE_BIT | kWorkWrites, kWorkDestinations, kWorkAccess);
  recording_ = true;
  queriesUsed_ = 0;
  queryLabels_.clear();
  // Queries must be reset before they are written again. The first timestamp is the starting point
  // and has no label, so label i - 1 belongs to timestamp i.
  if (profile_ != nullptr) {
    vkCmdResetQueryPool(commandBuffer_, queryPool_, 0, kMaxQueries);
    vkCmdWriteTimestamp(commandBuffer_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queryPool_, queriesUsed_++);
  }
}

// Null turns timing off and keeps the query pool for later. The pool is created on first use;
// false means the compute queue has no usable timestamps, and the current profile stays as it was.
// Set the profile before a batch opens: in a batch begun without one, mark finds no starting
// timestamp and records nothing.
bool ComputeRecorder::setProfile(GpuProfile* profile) {
  if (profile == nullptr) {
    profile_ = nullptr;
    return true;
  }
  if (queryPool_ == VK_NULL_HANDLE) {
    std::uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(context_.physicalDevice(), &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(context_.physicalDevice(), &familyCount, families.data());
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context_.physicalDevice(), &properties);
    const std::uint32_t validBits =
        context_.computeFamily() < familyCount ? families[context_.computeFamily()].timestampValidBits : 0;
    if (validBits == 0 || properties.limits.timestampPeriod <= 0.0f) return false;
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kMaxQueries;
    checkVk(vkCreateQueryPool(context_.device(), &info, nullptr, &queryPool_), "vkCreateQueryPool");
    nsPerTick_ = properties.limits.timestampPeriod;
    // Only the low validBits of a timestamp count: 36 bits give a mask of 2^36 - 1. The case of 64
    // is apart because shifting a 64-bit value by 64 is undefined in C++.
    tickMask_ = validBits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << validBits) - 1;
  }
  profile_ = profile;
  return true;
}

// The label gets the time since the previous timestamp, so it also covers the barrier recorded
// after the command.
void ComputeRecorder::mark(const std::string& label) {
  if (profile_ == nullptr || queriesUsed_ == 0 || queriesUsed_ >= kMaxQueries) return;
  vkCmdWriteTimestamp(commandBuffer_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queryPool_, queriesUsed_++);
  queryLabels_.push_back(label);
}

// Must run after the batch has finished and before the next begin, which resets the queries and
// labels. A lone starting timestamp gives no interval, so fewer than two are ignored.
void ComputeRecorder::collectTimes() {
  if (profile_ == nullptr || queriesUsed_ < 2) return;
  std::vector<std::uint64_t> ticks(queriesUsed_);
  checkVk(vkGetQueryPoolResults(context_.device(), queryPool_, 0, queriesUsed_, ticks.size() * 8, ticks.data(), 8,
                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
          "vkGetQueryPoolResults");
  for (std::uint32_t i = 1; i < queriesUsed_; ++i) {
    // The mask keeps the difference right when the counter wraps once. With 8 valid bits, going
    // from 250 to 4 gives (4 - 250) & 255 = 10 ticks.
    const std::uint64_t delta = (ticks[i] - ticks[i - 1]) & tickMask_;
    // Ticks become nanoseconds and then milliseconds: 50000 ticks of 40 ns are 2 ms.
    profile_->add(queryLabels_[i - 1], static_cast<double>(delta) * nsPerTick_ * 1e-6);
  }
}

void ComputeRecorder::barrier() {
  begin();
  globalBarrier(commandBuffer_, kWorkStages, kWorkWrites, kWorkDestinations, kWorkAccess);
}

// Takes a set from the current pool, moving on to the next one and creating it when needed. Sets
// are not freed singly; submitAndWait resets all pools together, so the pools grow to what the
// largest batch needed and are then reused.
VkDescriptorSet ComputeRecorder::allocateSet(VkDescriptorSetLayout layout) {
  const VkDevice device = context_.device();
  for (;;) {
    if (poolIndex_ >= descriptorPools_.size()) {
      VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kDescriptorsPerPool};
      VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      info.maxSets = kSetsPerPool;
      info.poolSizeCount = 1;
      info.pPoolSizes = &size;
      VkDescriptorPool pool = VK_NULL_HANDLE;
      checkVk(vkCreateDescriptorPool(device, &info, nullptr, &pool), "vkCreateDescriptorPool");
      descriptorPools_.push_back(pool);
    }
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = descriptorPools_[poolIndex_];
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    const VkResult result = vkAllocateDescriptorSets(device, &info, &set);
    // These two codes mean only that this pool is used up. Any other failure goes to checkVk and
    // throws.
    if (result == VK_ERROR_OUT_OF_POOL_MEMORY || result == VK_ERROR_FRAGMENTED_POOL) {
      ++poolIndex_;
      continue;
    }
    checkVk(result, "vkAllocateDescriptorSets");
    return set;
  }
}

// Takes a count of threads along X and works out the groups from the kernel's X width. Zero
// threads record nothing and do not look the kernel up.
void ComputeRecorder::dispatch(const std::string& kernel, std::span<const ComputeBinding> bindings,
                               const void* push, std::uint32_t pushBytes, std::uint64_t threads) {
  if (threads == 0) return;
  const Kernel& k = registry_->get(kernel);
  const DeviceInfo& info = context_.info();
  const DispatchShape shape =
      dispatchShape(threads, k.localSize()[0], info.maxWorkGroupCountX, info.maxWorkGroupCountY, kernel);
  dispatchGroups(kernel, bindings, push, pushBytes, shape.x, shape.y, 1);
}

void ComputeRecorder::dispatchGroups(const std::string& kernel,
                                     std::span<const ComputeBinding> bindings, const void* push,
                                     std::uint32_t pushBytes, std::uint32_t groupsX,
                                     std::uint32_t groupsY, std::uint32_t groupsZ) {
  // Returns before bindKernel, so an empty dispatch neither checks its bindings nor opens a batch.
  if (groupsX == 0 || groupsY == 0 || groupsZ == 0) return;
  bindKernel(kernel, bindings, push, pushBytes);
  vkCmdDispatch(commandBuffer_, groupsX, groupsY, groupsZ);
  globalBarrier(commandBuffer_, kWorkStages, kWorkWrites, kWorkDestinations, kWorkAccess);
  mark(kernel);
}

// The GPU reads the group counts when the command runs, so an earlier kernel in the same batch may
// write them; the barrier after that kernel covers indirect reads.
void ComputeRecorder::dispatchIndirect(const std::string& kernel, std::span<const ComputeBinding> bindings,
                                       const void* push, std::uint32_t pushBytes, const GpuBuffer& groups,
                                       std::uint64_t offset) {
  // The counts are three 32-bit numbers, 12 bytes: a 16-byte buffer allows offset 4 but not 8.
  // Checking first leaves the batch untouched on failure.
  if (groups.buffer() == VK_NULL_HANDLE || offset + 12 > groups.size())
    throw std::logic_error("kernel '" + kernel + "' takes its group counts from past the end of '" +
                           groups.name() + "'");
  bindKernel(kernel, bindings, push, pushBytes);
  vkCmdDispatchIndirect(commandBuffer_, groups.buffer(), offset);
  globalBarrier(commandBuffer_, kWorkStages, kWorkWrites, kWorkDestinations, kWorkAccess);
  mark(kernel);
}

// Checks every argument before begin, so a refused call records nothing. It then writes the
// buffers into a new descriptor set, buffer i at binding i, and binds pipeline, set and push
// constants for the dispatch that follows.
void ComputeRecorder::bindKernel(const std::string& kernel, std::span<const ComputeBinding> bindings,
                                 const void* push, std::uint32_t pushBytes) {
  const Kernel& k = registry_->get(kernel);
  if (bindings.size() != k.bindingCount())
    throw Error("kernel '" + kernel + "' expects " + std::to_string(k.bindingCount()) +
                " buffers, got " + std::to_string(bindings.size()));
  // Vulkan takes push constants only in multiples of 4 bytes.
  if (pushBytes > kMaxPushBytes || pushBytes % 4 != 0)
    throw Error("bad push constant size for " + kernel);

  const std::uint64_t limit = context_.info().maxStorageBufferRange;  // 0: no limit
  // Sized once up front, because the descriptor writes below keep pointers to its elements until
  // vkUpdateDescriptorSets has read them.
  std::vector<VkDescriptorBufferInfo> infos(bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const ComputeBinding& b = bindings[i];
    if (b.buffer == nullptr || b.buffer->buffer() == VK_NULL_HANDLE)
      throw Error("kernel '" + kernel + "' binding " + std::to_string(i) + " is not allocated");
    const std::uint64_t size = b.buffer->size();
    // The offset is tested first so that size - offset cannot wrap, and subtracting avoids an
    // overflow that offset + range could have. With size 256 and offset 64, a range of 192 passes
    // and 193 is refused.
    if (b.offset >= size || (b.range != VK_WHOLE_SIZE && b.range > size - b.offset))
      throw std::logic_error("kernel '" + kernel + "' binding " + std::to_string(i) +
                             " reaches past the end of '" + b.buffer->name() + "'");
    // A whole buffer that the driver cannot bind in one range is refused too: cutting it short
    // would let the kernel miss the rest of its data.
    const std::uint64_t range = b.range == VK_WHOLE_SIZE ? size - b.offset : b.range;
    if (limit != 0 && range > limit)
      throw Error("kernel '" + kernel + "' binds " + megabytes(range) + " MB of '" +
                  b.buffer->name() + "', past the " + megabytes(limit) +
                  " MB this GPU's driver binds. A newer graphics driver may raise that.");
    infos[i] = {b.buffer->buffer(), b.offset, b.range};
  }

  begin();
  // Each dispatch gets its own set, since updating one that an earlier command in this open batch
  // has bound would invalidate the recording.
  const VkDescriptorSet set = allocateSet(k.setLayout());
  std::vector<VkWriteDescriptorSet> writes(bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = static_cast<std::uint32_t>(i);
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &infos[i];
  }
  vkUpdateDescriptorSets(context_.device(), static_cast<std::uint32_t>(writes.size()),
                         writes.data(), 0, nullptr);
  vkCmdBindPipeline(commandBuffer_, VK_PIPELINE_BIND_POINT_COMPUTE, k.pipeline());
  vkCmdBindDescriptorSets(commandBuffer_, VK_PIPELINE_BIND_POINT_COMPUTE, k.pipelineLayout(), 0, 1,
                          &set, 0, nullptr);
  // Vulkan does not allow a push of zero bytes, so a kernel without constants skips the call.
  if (pushBytes > 0)
    vkCmdPushConstants(commandBuffer_, k.pipelineLayout(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       pushBytes, push);
}

// Both ranges must lie inside their buffers, and within one buffer they must not overlap; the
// caller sees to that. Zero bytes record nothing.
void ComputeRecorder::copy(const GpuBuffer& source, GpuBuffer& destination, std::uint64_t bytes,
                           std::uint64_t sourceOffset, std::uint64_t destinationOffset) {
  if (bytes == 0) return;
  begin();
  const VkBufferCopy region{sourceOffset, destinationOffset, bytes};
  vkCmdCopyBuffer(commandBuffer_, source.buffer(), destination.buffer(), 1, &region);
  globalBarrier(commandBuffer_, kWorkStages, kWorkWrites, kWorkDestinations, kWorkAccess);
  mark("copy");
}

// Repeats a 32-bit value from an offset that must be a multiple of 4.
void ComputeRecorder::fill(GpuBuffer& buffer, std::uint32_t value, std::uint64_t bytes,
                           std::uint64_t offset) {
  if (bytes == 0) return;
  begin();
  // Vulkan fills whole 4-byte words, so 10 bytes become 12, cut back if that passes the buffer's
  // end. VK_WHOLE_SIZE skips this, because adding 3 to it would wrap and round to 0.
  if (bytes != VK_WHOLE_SIZE) {
    bytes = (bytes + 3) & ~std::uint64_t{3};
    if (offset + bytes > buffer.size()) bytes = buffer.size() - offset;
  }
  vkCmdFillBuffer(commandBuffer_, buffer.buffer(), offset, bytes, value);
  globalBarrier(commandBuffer_, kWorkStages, kWorkWrites, kWorkDestinations, kWorkAccess);
  mark("fill");
}

// Without an open batch this returns at once. Otherwise the results can be read by the CPU when it
// returns, and the recorder is ready for a new batch.
void ComputeRecorder::submitAndWait() {
  if (!recording_) return;
  // Makes the batch's writes visible to CPU reads through mapped memory; waiting on the fence
  // alone does not do that.
  globalBarrier(commandBuffer_, kWorkStages, kWorkWrites, VK_PIPELINE_STAGE_HOST_BIT,
                VK_ACCESS_HOST_READ_BIT);
  // Cleared before the calls that can throw, so after a failure the next begin resets the command
  // buffer instead of adding to a closed one.
  recording_ = false;
  checkVk(vkEndCommandBuffer(commandBuffer_), "vkEndCommandBuffer");

  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commandBuffer_;
  context_.submitCompute(submit, fence_);

  const VkDevice device = context_.device();
  const VkResult waited = vkWaitForFences(device, 1, &fence_, VK_TRUE,
                                          static_cast<std::uint64_t>(waitLimit_.count()));
  if (waited == VK_TIMEOUT) {
    // The late batch still uses the command buffer, its sets and every buffer it binds, which
    // the caller may free once it hears of the failure: let the device finish first.
    try {
      context_.waitIdle();
    } catch (const std::exception&) {
      // The device is lost: nothing runs on it any more.
    }
    // These results go unchecked because an error is about to be thrown anyway. The resets return
    // the fence and the sets to their starting state for a later batch.
    vkResetFences(device, 1, &fence_);
    for (VkDescriptorPool pool : descriptorPools_) vkResetDescriptorPool(device, pool, 0);
    poolIndex_ = 0;
    throw Error("GPU work did not finish within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waitLimit_).count()) +
                " s");
  }
  checkVk(waited, "vkWaitForFences");
  // Timestamps are read only once the fence wait has succeeded, when all of them have been
  // written.
  collectTimes();
  checkVk(vkResetFences(device, 1, &fence_), "vkResetFences");
  // Resetting a pool gives back all its sets at once, which is allowed only when no running batch
  // uses them. The pools themselves stay, and allocation starts again from the first.
  for (VkDescriptorPool pool : descriptorPools_)
    checkVk(vkResetDescriptorPool(device, pool, 0), "vkResetDescriptorPool");
  poolIndex_ = 0;
}

}  // namespace vesk::gs
