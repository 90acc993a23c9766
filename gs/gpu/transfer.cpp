/*
 * Copies bytes between host memory and GPU buffers through one mapped staging buffer, and fills
 * buffers on the device. Uploads and downloads are cut into chunks of the staging size, and each
 * chunk is one submission that is waited for before the next begins. The staging buffer, command
 * buffer and fence are reused by each call, so calls on one object must not overlap.
 */
#include "gs/gpu/transfer.h"

#include "platform/error.h"
#include "gs/gpu/command_objects.h"

#include <algorithm>
#include <cstring>

namespace vesk::gs {
namespace {
constexpr std::uint64_t kMaxStaging = 67108864;  // 64 MiB staged per copy
// Floor for a new staging buffer, so a run of small copies that grow in size does not reallocate
// each time.
constexpr std::uint64_t kMinStaging = 1048576;

// Subtracts rather than adding offset and bytes, since that sum could wrap around 64 bits and
// pass. With size 100 and offset 60, 40 bytes fit and 41 do not; the first test keeps the
// subtraction from going below zero.
bool pastTheEnd(std::uint64_t offset, std::uint64_t bytes, std::uint64_t size) {
  return offset > size || bytes > size - offset;
}
}  // namespace

Transfer::Transfer(const VulkanContext& context) : context_(context) {
  createCommandObjects(context, commandPool_, commandBuffer_, fence_);
}

// No wait is needed for finished copies, as submit() returns only after its fence has signalled.
// Destroying the pool also frees the command buffer.
Transfer::~Transfer() {
  staging_.reset();
  const VkDevice device = context_.device();
  if (fence_ != VK_NULL_HANDLE) vkDestroyFence(device, fence_, nullptr);
  if (commandPool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device, commandPool_, nullptr);
}

// Grows but never shrinks. A request for 200 MiB is capped at 64 MiB, and the callers' loops then
// make four chunks of 64, 64, 64 and 8 MiB.
void Transfer::ensureStaging(std::uint64_t bytes) {
  const std::uint64_t wanted = std::min(bytes, kMaxStaging);
  if (staging_ && staging_->size() >= wanted) return;
  // Built before the old buffer is released, so a failed allocation leaves the previous one in
  // place.
  auto grown = std::make_unique<GpuBuffer>(context_, std::max(wanted, kMinStaging),
                                           BufferKind::Readback, "staging");
  staging_ = std::move(grown);
}

void Transfer::submit(const std::function<void(VkCommandBuffer)>& record) {
  checkVk(vkResetCommandBuffer(commandBuffer_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  checkVk(vkBeginCommandBuffer(commandBuffer_, &begin), "vkBeginCommandBuffer");

  // Makes earlier shader and transfer writes on the queue visible to this copy. Naming the compute
  // stage also holds the copy back until earlier shaders have finished reading what it overwrites.
  VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  before.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  before.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  vkCmdPipelineBarrier(commandBuffer_,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before, 0, nullptr, 0, nullptr);
  record(commandBuffer_);
  // Lets later shaders see the copied data. The host-read part is needed for download(): the fence
  // alone does not make device writes visible to the mapped memory.
  VkMemoryBarrier after{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  after.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  after.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(commandBuffer_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                       &after, 0, nullptr, 0, nullptr);
  checkVk(vkEndCommandBuffer(commandBuffer_), "vkEndCommandBuffer");

  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commandBuffer_;
  context_.submitCompute(submit, fence_);
  ++submissions_;
  checkVk(vkWaitForFences(context_.device(), 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences");
  // The fence must be unsignalled again before the next submission can use it.
  checkVk(vkResetFences(context_.device(), 1, &fence_), "vkResetFences");
}

void Transfer::upload(GpuBuffer& destination, const void* source, std::uint64_t bytes,
                      std::uint64_t offset) {
  if (bytes == 0) return;
  if (pastTheEnd(offset, bytes, destination.size()))
    throw Error("upload past the end of '" + destination.name() + "'");
  ensureStaging(bytes);
  const auto* from = static_cast<const unsigned char*>(source);
  for (std::uint64_t done = 0; done < bytes;) {
    // The last chunk may be shorter than the staging buffer.
    const std::uint64_t chunk = std::min(staging_->size(), bytes - done);
    std::memcpy(staging_->mapped(), from + done, chunk);
    const VkBufferCopy region{0, offset + done, chunk};
    const VkBuffer src = staging_->buffer();
    const VkBuffer dst = destination.buffer();
    // Capturing by reference works because submit() runs the callback before returning. Its wait
    // also allows the next pass to overwrite the staging memory.
    submit([&](VkCommandBuffer cmd) { vkCmdCopyBuffer(cmd, src, dst, 1, &region); });
    done += chunk;
  }
}

void Transfer::download(const GpuBuffer& source, void* destination, std::uint64_t bytes,
                        std::uint64_t offset) {
  if (bytes == 0) return;
  if (pastTheEnd(offset, bytes, source.size()))
    throw Error("download past the end of '" + source.name() + "'");
  ensureStaging(bytes);
  auto* to = static_cast<unsigned char*>(destination);
  for (std::uint64_t done = 0; done < bytes;) {
    const std::uint64_t chunk = std::min(staging_->size(), bytes - done);
    const VkBufferCopy region{offset + done, 0, chunk};
    const VkBuffer src = source.buffer();
    const VkBuffer dst = staging_->buffer();
    submit([&](VkCommandBuffer cmd) { vkCmdCopyBuffer(cmd, src, dst, 1, &region); });
    // Must follow submit(), when the chunk has arrived in staging.
    std::memcpy(to + done, staging_->mapped(), chunk);
    done += chunk;
  }
}

// Needs no staging, as the device writes the repeated 32-bit value itself. Vulkan requires offset
// and bytes to be multiples of 4.
void Transfer::fill(GpuBuffer& buffer, std::uint32_t value, std::uint64_t bytes,
                    std::uint64_t offset) {
  const VkBuffer target = buffer.buffer();
  submit([&](VkCommandBuffer cmd) { vkCmdFillBuffer(cmd, target, offset, bytes, value); });
}

// A count of zero gives an empty vector without a submission, because download() returns early.
std::vector<float> Transfer::downloadFloats(const GpuBuffer& source, std::uint64_t count) {
  std::vector<float> values(count);
  download(source, values.data(), count * sizeof(float), 0);
  return values;
}

std::vector<std::uint32_t> downloadUints(Transfer& transfer, const GpuBuffer& buffer, std::uint64_t n) {
  std::vector<std::uint32_t> values(n, 0u);
  if (n > 0) transfer.download(buffer, values.data(), n * 4);
  return values;
}

}  // namespace vesk::gs
